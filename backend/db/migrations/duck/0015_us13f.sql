-- 13F filings and holdings of the tracked US institutions, and the CUSIP to
-- ticker mapping. CIKs are 10 digits with leading zeros; values in dollars;
-- `put_call` is empty for shares, else "PUT" or "CALL"; times UTC without zone.
CREATE TABLE IF NOT EXISTS us13f_filings (
    cik         VARCHAR NOT NULL,
    accession   VARCHAR NOT NULL,
    period      DATE    NOT NULL,
    filed_date  DATE,
    form        VARCHAR,
    total_value DOUBLE,
    PRIMARY KEY (cik, accession)
);

CREATE TABLE IF NOT EXISTS us13f_holdings (
    cik        VARCHAR NOT NULL,
    period     DATE    NOT NULL,
    cusip      VARCHAR NOT NULL,
    put_call   VARCHAR NOT NULL,
    issuer     VARCHAR,
    title      VARCHAR,
    value      DOUBLE,
    shares     DOUBLE,
    share_type VARCHAR,
    ticker     VARCHAR,
    PRIMARY KEY (cik, period, cusip, put_call)
);

CREATE TABLE IF NOT EXISTS cusip_map (
    cusip      VARCHAR NOT NULL PRIMARY KEY,
    ticker     VARCHAR,
    name       VARCHAR,
    figi       VARCHAR,
    updated_at TIMESTAMP
);
