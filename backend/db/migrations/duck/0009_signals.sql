-- Signal hits and their historical statistics.
-- One row per money-flow signal event; forward columns fill in once later bars
-- exist and stay null for events whose entry was blocked.
CREATE TABLE IF NOT EXISTS signal_events (
    signal_id         VARCHAR NOT NULL,
    symbol            VARCHAR NOT NULL,
    date              DATE    NOT NULL,
    score             DOUBLE,
    reason            VARCHAR,
    fwd_ret_5_pct     DOUBLE,
    fwd_ret_20_pct    DOUBLE,
    fwd_max_dd_20_pct DOUBLE,
    entry_blocked     BOOLEAN,
    PRIMARY KEY (signal_id, symbol, date)
);

-- The signals' track record per universe and holding horizon, rewritten whole.
CREATE TABLE IF NOT EXISTS signal_stats (
    signal_id         VARCHAR NOT NULL,
    universe          VARCHAR NOT NULL,
    horizon           INTEGER NOT NULL,
    n                 INTEGER NOT NULL,
    computed_at       TIMESTAMP,
    start_date        DATE,
    end_date          DATE,
    win_ratio         DOUBLE,
    mean_ret_pct      DOUBLE,
    median_ret_pct    DOUBLE,
    mean_max_dd_pct   DOUBLE,
    base_win_ratio    DOUBLE,
    base_mean_ret_pct DOUBLE,
    PRIMARY KEY (signal_id, universe, horizon)
);

-- The simulated equity curve of each preset screen.
CREATE TABLE IF NOT EXISTS preset_equity (
    screen_id      VARCHAR NOT NULL,
    date           DATE    NOT NULL,
    equity         DOUBLE,
    bench          DOUBLE,
    n_holdings     INTEGER,
    turnover_ratio DOUBLE,
    PRIMARY KEY (screen_id, date)
);
