# Financial statements: A-share period results and dividend plans (Eastmoney
# data centre), the Tonghuashun abstract, US statements and dividends (Yahoo).
quibex_provider_family(finst
  SOURCES fin_em.cpp fin_ths.cpp fin_yahoo.cpp fin_bind.cpp
  DEPS qx_flow_common qx_providers_yahoo)
