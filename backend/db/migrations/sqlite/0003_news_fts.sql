-- requires: fts5_trigram
-- Full-text index over news titles and bodies (news_fts).

-- Trigram index over title and content; its row id is the news row's rid.
-- The triggers live here so that without the trigram tokenizer nothing
-- refers to the missing table and inserts still work.
CREATE VIRTUAL TABLE news_fts USING fts5(
  title, content, content='news', content_rowid='rid', tokenize='trigram'
);
CREATE TRIGGER news_fts_insert AFTER INSERT ON news BEGIN
  INSERT INTO news_fts (rowid, title, content) VALUES (new.rid, new.title, new.content);
END;
CREATE TRIGGER news_fts_delete AFTER DELETE ON news BEGIN
  INSERT INTO news_fts (news_fts, rowid, title, content) VALUES ('delete', old.rid, old.title, old.content);
END;
-- Only a change of the indexed text reindexes: heat and flag rewrites of a
-- cluster's rows leave the index alone.
CREATE TRIGGER news_fts_update AFTER UPDATE OF title, content ON news BEGIN
  INSERT INTO news_fts (news_fts, rowid, title, content) VALUES ('delete', old.rid, old.title, old.content);
  INSERT INTO news_fts (rowid, title, content) VALUES (new.rid, new.title, new.content);
END;
