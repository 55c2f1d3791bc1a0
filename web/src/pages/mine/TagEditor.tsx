// Tag chips with a remove button each and, while fewer than ten, a field whose
// Enter adds the typed tag.

import { useState } from "react";
import { XIcon } from "lucide-react";
import { Input } from "@/widgets/ui/input";
import { MAX_TAGS, MAX_TAG_LEN, addTag } from "./tagRules";

export function TagEditor({ tags, onChange, placeholder }: { tags: string[]; onChange: (tags: string[]) => void; placeholder: string }) {
  const [text, setText] = useState("");
  return (
    <div className="flex flex-wrap items-center gap-1">
      {tags.map((t) => (
        <span key={t} className="inline-flex items-center gap-1 rounded bg-bg-hover px-1.5 text-[12px]">
          {t}
          <button type="button" aria-label="移除标签" className="text-fg-muted hover:text-fg" onClick={() => onChange(tags.filter((x) => x !== t))}>
            <XIcon className="size-3" />
          </button>
        </span>
      ))}
      {tags.length < MAX_TAGS && (
        <Input
          aria-label="标签"
          className="h-7 w-[140px]"
          placeholder={placeholder}
          maxLength={MAX_TAG_LEN}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
            e.preventDefault();
            onChange(addTag(tags, text));
            setText("");
          }}
        />
      )}
    </div>
  );
}
