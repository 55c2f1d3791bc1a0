-- Generated reports: daily reports and stock reports.
-- One row per market, kind and date; regenerating replaces the content and
-- keeps the id.

CREATE TABLE IF NOT EXISTS daily_reports (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  market     TEXT NOT NULL CHECK (market IN ('cn', 'us')),
  type       TEXT NOT NULL CHECK (type IN ('pre', 'post')),
  date       TEXT NOT NULL,
  content_md TEXT NOT NULL,
  ai_summary TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (market, type, date)
);
