-- Domestic futures: the main-continuous day rows with settlement and open
-- interest, and one snapshot of each variety's contracts per China calendar day.

CREATE TABLE IF NOT EXISTS futures_daily (
    symbol VARCHAR NOT NULL,
    date   DATE    NOT NULL,
    open   DOUBLE,
    high   DOUBLE,
    low    DOUBLE,
    close  DOUBLE  NOT NULL,
    settle DOUBLE,
    volume DOUBLE,
    oi     DOUBLE,
    PRIMARY KEY (symbol, date)
);

CREATE TABLE IF NOT EXISTS futures_curve_daily (
    variety  VARCHAR NOT NULL,
    date     DATE    NOT NULL,
    contract VARCHAR NOT NULL,
    month    VARCHAR,
    price    DOUBLE,
    settle   DOUBLE,
    volume   DOUBLE,
    oi       DOUBLE,
    PRIMARY KEY (variety, date, contract)
);
