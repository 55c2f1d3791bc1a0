-- Chip-distribution indicators per stock and day.

-- As published by the source, on forward-adjusted prices.
CREATE TABLE IF NOT EXISTS cyq_em_daily (
    symbol       VARCHAR NOT NULL,
    date         DATE    NOT NULL,
    profit_ratio DOUBLE,
    avg_cost     DOUBLE,
    cost90_low   DOUBLE,
    cost90_high  DOUBLE,
    conc90       DOUBLE,
    cost70_low   DOUBLE,
    cost70_high  DOUBLE,
    conc70       DOUBLE,
    PRIMARY KEY (symbol, date)
);
