# A Hong Kong stock's company data from the Eastmoney data centre.
quibex_provider_family(hkco
  SOURCES hk_em.cpp
  DEPS qx_flow_common)
