-- Financial report periods and their figures.

-- The whole market's results per report period (quarter end).
CREATE TABLE IF NOT EXISTS fin_periods (
    symbol             VARCHAR NOT NULL,
    period             DATE    NOT NULL,
    eps                DOUBLE,
    revenue            DOUBLE,
    revenue_yoy_pct    DOUBLE,
    revenue_qoq_pct    DOUBLE,
    net_profit         DOUBLE,
    net_profit_yoy_pct DOUBLE,
    net_profit_qoq_pct DOUBLE,
    bvps               DOUBLE,
    roe_pct            DOUBLE,
    ocfps              DOUBLE,
    gross_margin_pct   DOUBLE,
    industry           VARCHAR,
    announce_date      DATE,
    PRIMARY KEY (symbol, period)
);
