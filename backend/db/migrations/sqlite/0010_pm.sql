-- Prediction markets: the user's watch list, relation rules between markets
-- and stocks (seeded and the user's own), and hand-made Polymarket/Kalshi pairs.
-- Times are ISO 8601 UTC text.

CREATE TABLE IF NOT EXISTS pm_watch (
  market_id TEXT NOT NULL UNIQUE,
  added_at  TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS pm_relations (
  id         INTEGER PRIMARY KEY,
  match_type TEXT NOT NULL CHECK (match_type IN ('keyword', 'tag')),
  pattern    TEXT NOT NULL,
  targets    TEXT NOT NULL,   -- JSON list of {symbol, name, relation, note}
  note       TEXT,
  origin     TEXT NOT NULL CHECK (origin IN ('seed', 'user'))
);

CREATE TABLE IF NOT EXISTS pm_pairs (
  id            INTEGER PRIMARY KEY,
  pm_market_id  TEXT NOT NULL,
  kalshi_ticker TEXT NOT NULL,
  note          TEXT,
  created_at    TEXT NOT NULL
);
