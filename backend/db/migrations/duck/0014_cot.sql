-- CFTC commitments-of-traders reports (legacy, futures only) of the watched markets.

CREATE TABLE IF NOT EXISTS cot_weekly (
    report_date   DATE    NOT NULL,
    market_code   VARCHAR NOT NULL,
    market_name   VARCHAR,
    oi            DOUBLE,
    nc_long       DOUBLE,
    nc_short      DOUBLE,
    nc_spread     DOUBLE,
    comm_long     DOUBLE,
    comm_short    DOUBLE,
    nonrept_long  DOUBLE,
    nonrept_short DOUBLE,
    PRIMARY KEY (market_code, report_date)
);
