-- Prediction markets: the latest state of every market ever stored (never
-- deleted) and one probability snapshot per market and 10-minute slot.
-- Times are UTC without zone.

CREATE TABLE IF NOT EXISTS pm_markets (
    id                VARCHAR NOT NULL PRIMARY KEY,
    condition_id      VARCHAR,
    slug              VARCHAR,
    question          VARCHAR,
    event_id          VARCHAR,
    event_title       VARCHAR,
    event_slug        VARCHAR,
    tags              VARCHAR,
    outcomes          VARCHAR,
    prices            VARCHAR,
    token_ids         VARCHAR,
    change_1h         DOUBLE,
    change_1d         DOUBLE,
    change_1w         DOUBLE,
    volume_24h        DOUBLE,
    volume            DOUBLE,
    liquidity         DOUBLE,
    end_date          TIMESTAMP,
    active            BOOLEAN,
    closed            BOOLEAN,
    description       VARCHAR,
    resolution_source VARCHAR,
    updated_at        TIMESTAMP
);

CREATE TABLE IF NOT EXISTS pm_price_snaps (
    market_id  VARCHAR   NOT NULL,
    ts         TIMESTAMP NOT NULL,
    yes_price  DOUBLE,
    volume_24h DOUBLE,
    PRIMARY KEY (market_id, ts)
);
