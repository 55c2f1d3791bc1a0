-- News items, their symbol links and per-item scores.

-- One row per stored news item. Times are ISO 8601 text in China time with the
-- offset +08:00, so text comparison orders them. `rid` is the row id of the
-- item's entry in the full-text index.
CREATE TABLE news (
  rid           INTEGER PRIMARY KEY,
  id            TEXT NOT NULL UNIQUE,          -- SHA-1 of the item's key
  source        TEXT NOT NULL,
  published_at  TEXT NOT NULL,
  title         TEXT,
  content       TEXT NOT NULL,
  url           TEXT,
  symbols       TEXT NOT NULL DEFAULT '[]',    -- JSON array of symbols
  cluster_id    TEXT NOT NULL,
  simhash       TEXT,                          -- 16 lower-case hex digits
  heat          REAL NOT NULL DEFAULT 0,
  src_important INTEGER NOT NULL DEFAULT 0,
  ai_importance INTEGER,
  ai_sentiment  REAL,
  ai_topic      TEXT,
  created_at    TEXT NOT NULL
);
-- Look-ups by cluster, by source and storing time (today's count), and the
-- feed's ranges of publication time (the UNIQUE constraint indexes `id`).
CREATE INDEX news_cluster ON news (cluster_id, published_at);
CREATE INDEX news_source_created ON news (source, created_at);
CREATE INDEX news_published ON news (published_at, id);
