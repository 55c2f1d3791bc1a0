-- Option chain snapshots and the daily implied and historical volatility.

-- One set of rows per underlying and snapshot date (the market's last session
-- when taken), replaced together; ts is the chain's as-of time (UTC, no zone).
CREATE TABLE IF NOT EXISTS options_chain_snap (
    underlying       VARCHAR NOT NULL,
    snap_date        DATE    NOT NULL,
    contract         VARCHAR NOT NULL,
    expiry           DATE,
    strike           DOUBLE,
    cp               VARCHAR,
    bid              DOUBLE,
    ask              DOUBLE,
    last             DOUBLE,
    iv               DOUBLE,
    delta            DOUBLE,
    gamma            DOUBLE,
    theta            DOUBLE,
    vega             DOUBLE,
    oi               DOUBLE,
    volume           DOUBLE,
    multiplier       DOUBLE,
    source           VARCHAR,
    greeks_source    VARCHAR,
    underlying_price DOUBLE,
    ts               TIMESTAMP,
    PRIMARY KEY (underlying, snap_date, contract)
);

-- One row per underlying and date; volatilities are fractions.
CREATE TABLE IF NOT EXISTS iv_daily (
    underlying VARCHAR NOT NULL,
    date       DATE    NOT NULL,
    iv30       DOUBLE,
    hv20       DOUBLE,
    hv60       DOUBLE,
    source     VARCHAR,
    PRIMARY KEY (underlying, date)
);
