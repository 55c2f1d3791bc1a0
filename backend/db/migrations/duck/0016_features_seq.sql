-- Columns added to the feature table after the first release of it: the one-year
-- limit-up count, the two sequence counts and the oversold first-rise flag.
ALTER TABLE features_daily ADD COLUMN IF NOT EXISTS limit_up_count_250 INTEGER;
ALTER TABLE features_daily ADD COLUMN IF NOT EXISTS seq_up_count INTEGER;
ALTER TABLE features_daily ADD COLUMN IF NOT EXISTS seq_down_count INTEGER;
ALTER TABLE features_daily ADD COLUMN IF NOT EXISTS oversold_yang_5 BOOLEAN;
