-- A-share money flows, dragon-tiger list, margin and holder data.
-- Amounts in yuan, volumes in shares, _pct columns as plain percentages.

CREATE TABLE IF NOT EXISTS fund_flow_daily (
    symbol   VARCHAR NOT NULL,
    date     DATE    NOT NULL,
    main_net DOUBLE,
    xl_net   DOUBLE,
    l_net    DOUBLE,
    m_net    DOUBLE,
    s_net    DOUBLE,
    main_pct DOUBLE,
    xl_pct   DOUBLE,
    l_pct    DOUBLE,
    m_pct    DOUBLE,
    s_pct    DOUBLE,
    source   VARCHAR,
    PRIMARY KEY (symbol, date)
);

CREATE TABLE IF NOT EXISTS market_flow_daily (
    date          DATE NOT NULL PRIMARY KEY,
    main_net      DOUBLE,
    xl_net        DOUBLE,
    l_net         DOUBLE,
    m_net         DOUBLE,
    s_net         DOUBLE,
    sh_change_pct DOUBLE,
    sz_change_pct DOUBLE
);

-- One row per listing reason; a missing reason is the empty text.
CREATE TABLE IF NOT EXISTS lhb_daily (
    date              DATE    NOT NULL,
    symbol            VARCHAR NOT NULL,
    reason            VARCHAR NOT NULL,
    name              VARCHAR,
    interpretation    VARCHAR,
    close             DOUBLE,
    change_pct        DOUBLE,
    net_buy           DOUBLE,
    buy_amount        DOUBLE,
    sell_amount       DOUBLE,
    lhb_amount        DOUBLE,
    market_amount     DOUBLE,
    net_buy_ratio_pct DOUBLE,
    turnover_pct      DOUBLE,
    float_mv          DOUBLE,
    PRIMARY KEY (date, symbol, reason)
);

CREATE TABLE IF NOT EXISTS lhb_inst_daily (
    date            DATE    NOT NULL,
    symbol          VARCHAR NOT NULL,
    inst_buy_count  BIGINT,
    inst_sell_count BIGINT,
    inst_buy        DOUBLE,
    inst_sell       DOUBLE,
    inst_net        DOUBLE,
    market_amount   DOUBLE,
    reason          VARCHAR,
    PRIMARY KEY (date, symbol)
);

CREATE TABLE IF NOT EXISTS lhb_seats (
    date        DATE    NOT NULL,
    symbol      VARCHAR NOT NULL,
    side        VARCHAR NOT NULL,
    rank        BIGINT  NOT NULL,
    seat_name   VARCHAR,
    seat_type   VARCHAR,
    buy_amount  DOUBLE,
    sell_amount DOUBLE,
    net         DOUBLE,
    PRIMARY KEY (date, symbol, side, rank)
);

-- Shanghai rows have no rzrq_balance; Shenzhen rows no rz_repay, rq_repay_shares.
CREATE TABLE IF NOT EXISTS margin_daily (
    symbol            VARCHAR NOT NULL,
    date              DATE    NOT NULL,
    rz_balance        DOUBLE,
    rz_buy            DOUBLE,
    rz_repay          DOUBLE,
    rq_balance_shares DOUBLE,
    rq_sell_shares    DOUBLE,
    rq_repay_shares   DOUBLE,
    rzrq_balance      DOUBLE,
    PRIMARY KEY (symbol, date)
);

CREATE TABLE IF NOT EXISTS holder_counts (
    symbol             VARCHAR NOT NULL,
    end_date           DATE    NOT NULL,
    holders            BIGINT,
    holders_prev       DOUBLE,
    holders_change_pct DOUBLE,
    avg_shares         DOUBLE,
    avg_mv             DOUBLE,
    announce_date      DATE,
    PRIMARY KEY (symbol, end_date)
);

-- Top-10 float holders per report period; announce_date is empty for rows
-- fetched stock by stock. Key (report_date, symbol, holder_name), kept by its
-- writers rather than by an index: a whole report date is replaced at once,
-- and an index on the long holder names would make each replacement several
-- times slower.
CREATE TABLE IF NOT EXISTS float_holders (
    report_date   DATE    NOT NULL,
    symbol        VARCHAR NOT NULL,
    holder_name   VARCHAR NOT NULL,
    holder_type   VARCHAR,
    shares        DOUBLE,
    change_shares DOUBLE,
    change_pct    DOUBLE,
    change_type   VARCHAR,
    float_mv      DOUBLE,
    announce_date DATE
);
