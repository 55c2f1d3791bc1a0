import { PageFrame } from "../PageFrame";

export default function OpportunitiesPage() {
  return <PageFrame />;
}
