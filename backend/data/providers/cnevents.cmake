# Corporate and economic events: the A-share event calendars (Eastmoney data
# centre), the Baidu economic calendar and the US calendar (Yahoo).
quibex_provider_family(cnevents
  SOURCES events_em.cpp events_baidu.cpp events_yahoo.cpp events_bind.cpp
  DEPS qx_flow_common qx_providers_yahoo)
