-- Investment decisions and their reviews.
-- Dates are ISO dates in the symbol's market; times UTC ISO 8601 text.

CREATE TABLE IF NOT EXISTS decisions (
  id                 INTEGER PRIMARY KEY AUTOINCREMENT,
  symbol             TEXT NOT NULL,
  date               TEXT NOT NULL,
  view               TEXT NOT NULL CHECK (view IN ('bull', 'bear', 'neutral')),
  horizon_days       INTEGER NOT NULL CHECK (horizon_days IN (5, 20, 60)),
  confidence         INTEGER NOT NULL CHECK (confidence BETWEEN 1 AND 5),
  price              REAL NOT NULL,
  benchmark          TEXT,
  reason             TEXT,
  tags               TEXT NOT NULL DEFAULT '[]',
  due_date           TEXT NOT NULL,
  outcome_ret_pct    REAL,
  outcome_excess_pct REAL,
  correct            INTEGER,
  evaluated_at       TEXT,
  created_at         TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS decisions_open ON decisions (due_date) WHERE correct IS NULL;
