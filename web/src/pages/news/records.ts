// Records of the news routes (/api/v1/news, /api/v1/news/clusters/{id},
// /api/v1/news/sources) and of the `news` realtime message, which carries one
// stored item. Written from the routes' record shapes because the backend that
// generated web/src/lib/api-types.ts does not serve these routes yet; replace
// each with the generated schema once the types are regenerated.

export interface NewsSymbol {
  symbol: string;
  name: string;
}

export interface NewsItem {
  id: string;
  source: string;
  published_at: string;
  title: string | null;
  content: string;
  url: string | null;
  symbols: NewsSymbol[];
  heat: number;
  cluster_id: string;
  dup_count: number;
  sources: string[];
  important: boolean;
  ai_importance?: number | null;
  ai_sentiment?: number | null;
  ai_topic?: string | null;
}

export interface NewsPage {
  items: NewsItem[];
  next_cursor?: string | number | null;
}

export interface NewsSource {
  source: string;
  label: string;
  verified?: boolean;
  enabled: boolean;
}
