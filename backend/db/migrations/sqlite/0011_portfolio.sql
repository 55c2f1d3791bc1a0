-- Portfolio accounts, their transactions and saved statement column mappings.
-- Positions are never stored: every read replays the transactions.

CREATE TABLE IF NOT EXISTS accounts (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  name       TEXT NOT NULL,               -- trimmed, 1 to 50 characters
  broker     TEXT,
  currency   TEXT NOT NULL CHECK (currency IN ('CNY', 'HKD', 'USD')),
  created_at TEXT NOT NULL                -- ISO 8601, UTC
);

-- Quantities and amounts are decimal texts exactly as entered ("0.1", not the
-- nearest binary double), so that sums and products over them stay exact.
CREATE TABLE IF NOT EXISTS transactions (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id   INTEGER NOT NULL REFERENCES accounts (id),
  symbol       TEXT NOT NULL,
  side         TEXT NOT NULL CHECK (side IN ('buy', 'sell', 'dividend', 'fee', 'split')),
  qty          TEXT NOT NULL,
  price        TEXT NOT NULL,
  fee          TEXT NOT NULL DEFAULT '0',
  tax          TEXT NOT NULL DEFAULT '0',
  trade_date   TEXT NOT NULL,             -- YYYY-MM-DD
  note         TEXT,
  import_batch TEXT,
  created_at   TEXT NOT NULL              -- ISO 8601, UTC
);
-- Replays load one ledger key (account, symbol) at a time.
CREATE INDEX IF NOT EXISTS transactions_key ON transactions (account_id, symbol);

CREATE TABLE IF NOT EXISTS import_mappings (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  name    TEXT NOT NULL,                  -- trimmed, 1 to 50 characters
  mapping TEXT NOT NULL                   -- JSON object, non-ASCII written as is
);
