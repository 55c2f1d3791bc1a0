-- Daily limit-up pool and market sentiment temperature.

-- The day's limit pools of A-shares: zt limit-up, zb broken board, dt
-- limit-down, prev_zt the previous day's limit-up stocks.
CREATE TABLE IF NOT EXISTS zt_pool_daily (
    date            DATE    NOT NULL,
    pool            VARCHAR NOT NULL,
    symbol          VARCHAR NOT NULL,
    name            VARCHAR,
    change_pct      DOUBLE,
    price           DOUBLE,
    amount          DOUBLE,
    float_mv        DOUBLE,
    total_mv        DOUBLE,
    turnover_pct    DOUBLE,
    seal_amount     DOUBLE,
    first_seal_time VARCHAR,
    last_seal_time  VARCHAR,
    broken_count    BIGINT,
    zt_stat         VARCHAR,
    streak          BIGINT,
    industry        VARCHAR,
    PRIMARY KEY (date, pool, symbol)
);

-- One row per market and trading day. Several writers each upsert only their
-- own columns; a row keeps the columns a write does not name.
CREATE TABLE IF NOT EXISTS market_breadth_daily (
    market                 VARCHAR NOT NULL,
    date                   DATE    NOT NULL,
    up                     BIGINT,
    down                   BIGINT,
    flat                   BIGINT,
    limit_up               BIGINT,
    limit_down             BIGINT,
    broken                 BIGINT,
    max_streak             BIGINT,
    amount                 DOUBLE,
    prev_zt_avg_change_pct DOUBLE,
    temperature            DOUBLE,
    components             VARCHAR,
    PRIMARY KEY (market, date)
);
