# News: the flash wires and the per-stock news, notice, report and headline lists.
find_package(pugixml REQUIRED CONFIG)

quibex_provider_family(news
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/news_flash.cpp ${CMAKE_CURRENT_LIST_DIR}/news_stock.cpp
          ${CMAKE_CURRENT_LIST_DIR}/news_yahoo_rss.cpp ${CMAKE_CURRENT_LIST_DIR}/news_bind.cpp
  DEPS qx_provider_wire OpenSSL::Crypto pugixml::pugixml)

quibex_test(qx_providers_news_tests
  PROGRAM qx_providers_test_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/news_test.cpp
  DEPS qx_providers_news qx_fake_upstream
  LABELS providers)
target_compile_definitions(qx_providers_test_program PRIVATE QX_PROVIDER_FIXTURES="${QX_PROVIDER_FIXTURES}")
