-- Futures basis history: spot against the near and the dominant contract, the
-- basis computed from the prices (spot minus futures).

CREATE TABLE IF NOT EXISTS futures_basis_daily (
    variety         VARCHAR NOT NULL,
    date            DATE    NOT NULL,
    spot_price      DOUBLE,
    near_contract   VARCHAR,
    near_price      DOUBLE,
    dom_contract    VARCHAR,
    dom_price       DOUBLE,
    near_basis      DOUBLE,
    dom_basis       DOUBLE,
    near_basis_rate DOUBLE,
    dom_basis_rate  DOUBLE,
    PRIMARY KEY (variety, date)
);
