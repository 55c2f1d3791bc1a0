// The news tab: the live feed for all news and for the watchlist's securities.
// The daily reports are not built yet and show the not-built notice.

import { useNavStore } from "@/stores/nav";
import { PageFrame } from "../PageFrame";
import { NewsFeed } from "./NewsFeed";

export default function NewsPage() {
  const sub = useNavStore((s) => (s.route.tab === "news" ? s.route.sub : null));
  if (sub === "flow" || sub === "watchlist")
    return (
      <div className="h-full" data-testid="page-news">
        <NewsFeed key={sub} scope={sub} />
      </div>
    );
  return <PageFrame />;
}
