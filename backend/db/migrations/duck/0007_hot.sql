-- Popularity snapshots: the Eastmoney, Tonghuashun and ApeWisdom lists,
-- stored every 30 minutes by the hot_snap job. `ts` is the snapshot's minute
-- in UTC without zone; all rows of one run share it, so two runs within one
-- minute replace each other's rows. Rows older than 180 days are removed by
-- the daily cleanup.
CREATE TABLE IF NOT EXISTS hot_snapshots (
    source      VARCHAR NOT NULL,
    ts          TIMESTAMP NOT NULL,
    symbol      VARCHAR NOT NULL,
    rank        DOUBLE,
    name        VARCHAR,
    metric      DOUBLE,
    metric_prev DOUBLE,
    rank_prev   DOUBLE,
    PRIMARY KEY (source, ts, symbol)
);
