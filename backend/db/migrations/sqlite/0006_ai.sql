-- AI conversations, their stored messages, per-request usage accounting and
-- the assistant's answer cache. Statements are idempotent: a data folder that
-- recorded this file while it was still empty applies it again once filled.
CREATE TABLE IF NOT EXISTS ai_conversations (
  id TEXT PRIMARY KEY,
  title TEXT,
  task TEXT NOT NULL,
  model TEXT NOT NULL,
  context TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ai_conversations_updated ON ai_conversations(updated_at);
CREATE INDEX IF NOT EXISTS ai_conversations_task_created ON ai_conversations(task, created_at);

CREATE TABLE IF NOT EXISTS ai_messages (
  conversation_id TEXT NOT NULL REFERENCES ai_conversations(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (conversation_id, seq)
);

CREATE TABLE IF NOT EXISTS ai_usage (
  ts TEXT NOT NULL,
  task TEXT NOT NULL,
  model TEXT NOT NULL,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0,
  stop_reason TEXT,
  request_id TEXT
);
CREATE INDEX IF NOT EXISTS ai_usage_ts ON ai_usage(ts);

-- expires_at is UTC ISO 8601 text (compared as text by its readers).
CREATE TABLE IF NOT EXISTS ai_cache (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  expires_at TEXT NOT NULL
);

-- Each China-time month's cost in whole micro-dollars, kept by triggers, so
-- the budget check after a start reads one row instead of summing the month.
-- The backfill recomputes every month from the rows, so applying it again is
-- harmless.
CREATE TABLE IF NOT EXISTS ai_usage_months (
  month TEXT PRIMARY KEY,
  cost_micros INTEGER NOT NULL DEFAULT 0
);
INSERT OR REPLACE INTO ai_usage_months (month, cost_micros)
  SELECT strftime('%Y-%m', ts, '+8 hours'), SUM(CAST(ROUND(cost_usd * 1000000) AS INTEGER))
  FROM ai_usage GROUP BY 1;
CREATE TRIGGER IF NOT EXISTS ai_usage_months_add AFTER INSERT ON ai_usage BEGIN
  INSERT INTO ai_usage_months (month, cost_micros)
    VALUES (strftime('%Y-%m', NEW.ts, '+8 hours'), CAST(ROUND(NEW.cost_usd * 1000000) AS INTEGER))
    ON CONFLICT(month) DO UPDATE SET cost_micros = cost_micros + excluded.cost_micros;
END;
CREATE TRIGGER IF NOT EXISTS ai_usage_months_remove AFTER DELETE ON ai_usage BEGIN
  UPDATE ai_usage_months SET cost_micros = cost_micros - CAST(ROUND(OLD.cost_usd * 1000000) AS INTEGER)
    WHERE month = strftime('%Y-%m', OLD.ts, '+8 hours');
END;
CREATE TRIGGER IF NOT EXISTS ai_usage_months_change AFTER UPDATE OF ts, cost_usd ON ai_usage BEGIN
  UPDATE ai_usage_months SET cost_micros = cost_micros - CAST(ROUND(OLD.cost_usd * 1000000) AS INTEGER)
    WHERE month = strftime('%Y-%m', OLD.ts, '+8 hours');
  INSERT INTO ai_usage_months (month, cost_micros)
    VALUES (strftime('%Y-%m', NEW.ts, '+8 hours'), CAST(ROUND(NEW.cost_usd * 1000000) AS INTEGER))
    ON CONFLICT(month) DO UPDATE SET cost_micros = cost_micros + excluded.cost_micros;
END;
