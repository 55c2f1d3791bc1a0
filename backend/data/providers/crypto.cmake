# Coin quotes (CoinGecko) and perpetual funding rates (Binance, OKX).
quibex_provider_family(crypto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_coingecko.cpp ${CMAKE_CURRENT_LIST_DIR}/crypto_funding.cpp
  DEPS qx_providers_misc_support)
