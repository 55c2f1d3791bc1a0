-- Securities, trading calendar, sync state, daily/minute bars, adjustment factors, valuation metrics and groups.
-- Times are UTC instants stored without a zone; dates are the market's local trading dates.

-- Open days of each exchange calendar (only open days are stored).
CREATE TABLE IF NOT EXISTS trade_calendar (
    market  VARCHAR NOT NULL,
    date    DATE    NOT NULL,
    is_open BOOLEAN NOT NULL DEFAULT TRUE,
    PRIMARY KEY (market, date)
);

-- Every security the system knows; the column order is the full-row order.
CREATE TABLE IF NOT EXISTS securities (
    symbol       VARCHAR NOT NULL PRIMARY KEY,
    market       VARCHAR,
    code         VARCHAR,
    exchange     VARCHAR,
    type         VARCHAR,
    name         VARCHAR,
    name_norm    VARCHAR,
    en_name      VARCHAR,
    pinyin_abbr  VARCHAR,
    pinyin_full  VARCHAR,
    board        VARCHAR,
    is_st        BOOLEAN,
    list_date    DATE,
    delisted     BOOLEAN,
    currency     VARCHAR,
    lot_size     BIGINT,
    total_shares DOUBLE,
    float_shares DOUBLE,
    shares_as_of DATE,
    sw_l1_code   VARCHAR,
    sw_l1_name   VARCHAR,
    em_industry  VARCHAR,
    gics_sector  VARCHAR,
    bar_adjust   VARCHAR,
    adj_version  BIGINT NOT NULL DEFAULT 0,
    updated_at   TIMESTAMP
);

-- Bookkeeping of the sync tasks per (task, scope); the empty scope is the task itself.
CREATE TABLE IF NOT EXISTS sync_state (
    task            VARCHAR NOT NULL,
    scope           VARCHAR NOT NULL DEFAULT '',
    last_success_at TIMESTAMP,
    last_attempt_at TIMESTAMP,
    last_error      VARCHAR,
    cursor          VARCHAR,
    PRIMARY KEY (task, scope)
);

CREATE TABLE IF NOT EXISTS bars_daily (
    symbol       VARCHAR NOT NULL,
    date         DATE    NOT NULL,
    open         DOUBLE,
    high         DOUBLE,
    low          DOUBLE,
    close        DOUBLE,
    volume       DOUBLE,
    amount       DOUBLE,
    turnover_pct DOUBLE,
    source       VARCHAR,
    PRIMARY KEY (symbol, date)
);

-- Cumulative backward-adjustment factor in force from each ex-date on.
CREATE TABLE IF NOT EXISTS adj_factors (
    symbol     VARCHAR NOT NULL,
    ex_date    DATE    NOT NULL,
    hfq_factor DOUBLE,
    PRIMARY KEY (symbol, ex_date)
);

CREATE TABLE IF NOT EXISTS bars_minute (
    symbol VARCHAR   NOT NULL,
    period INTEGER   NOT NULL,
    ts     TIMESTAMP NOT NULL,
    open   DOUBLE,
    high   DOUBLE,
    low    DOUBLE,
    close  DOUBLE,
    volume DOUBLE,
    amount DOUBLE,
    PRIMARY KEY (symbol, period, ts)
);

CREATE TABLE IF NOT EXISTS daily_metrics (
    symbol       VARCHAR NOT NULL,
    date         DATE    NOT NULL,
    total_mv     DOUBLE,
    float_mv     DOUBLE,
    pe_ttm       DOUBLE,
    pe_static    DOUBLE,
    pe_dynamic   DOUBLE,
    pb           DOUBLE,
    ps_ttm       DOUBLE,
    pcf          DOUBLE,
    peg          DOUBLE,
    turnover_pct DOUBLE,
    volume_ratio DOUBLE,
    main_net     DOUBLE,
    PRIMARY KEY (symbol, date)
);

CREATE TABLE IF NOT EXISTS groups (
    taxonomy   VARCHAR NOT NULL,
    code       VARCHAR NOT NULL,
    name       VARCHAR,
    extra      VARCHAR,
    updated_at TIMESTAMP,
    PRIMARY KEY (taxonomy, code)
);

CREATE TABLE IF NOT EXISTS group_members (
    taxonomy   VARCHAR NOT NULL,
    group_code VARCHAR NOT NULL,
    symbol     VARCHAR NOT NULL,
    weight     DOUBLE,
    updated_at TIMESTAMP,
    PRIMARY KEY (taxonomy, group_code, symbol)
);

CREATE TABLE IF NOT EXISTS index_members (
    index_symbol VARCHAR NOT NULL,
    symbol       VARCHAR NOT NULL,
    weight       DOUBLE,
    as_of        DATE,
    PRIMARY KEY (index_symbol, symbol)
);

CREATE TABLE IF NOT EXISTS group_daily (
    taxonomy          VARCHAR NOT NULL,
    group_code        VARCHAR NOT NULL,
    date              DATE    NOT NULL,
    close             DOUBLE,
    change_pct        DOUBLE,
    amount            DOUBLE,
    main_net          DOUBLE,
    main_pct          DOUBLE,
    up_count          BIGINT,
    down_count        BIGINT,
    leader_symbol     VARCHAR,
    leader_change_pct DOUBLE,
    PRIMARY KEY (taxonomy, group_code, date)
);
