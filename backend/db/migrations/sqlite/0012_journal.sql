-- Trading journal entries. The image lives in the data folder's journal
-- folder; the row keeps only its path relative to the data folder.

CREATE TABLE IF NOT EXISTS journal_entries (
  id             INTEGER PRIMARY KEY AUTOINCREMENT,
  transaction_id INTEGER,                 -- cleared when the transaction is deleted
  symbol         TEXT,
  date           TEXT NOT NULL,           -- YYYY-MM-DD
  title          TEXT,
  reason         TEXT,
  plan           TEXT,
  emotion        TEXT,
  tags           TEXT NOT NULL DEFAULT '[]',  -- JSON list of texts, non-ASCII as is
  image_path     TEXT,
  created_at     TEXT NOT NULL,           -- ISO 8601, UTC
  updated_at     TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS journal_entries_symbol ON journal_entries (symbol);
CREATE INDEX IF NOT EXISTS journal_entries_transaction ON journal_entries (transaction_id);
