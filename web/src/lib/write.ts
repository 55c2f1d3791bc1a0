// One user action, one write. Every action that writes (a dialog's submit, a
// create, copy, delete, run or save, whether a button or a key starts it) goes
// through useWrite, or useWriteMutation for a query-cache mutation: while a
// start is unanswered, a second start of the same action does nothing.
//
// The mark is taken in the very call that starts the write, not through React
// state alone: a state change reaches the button only once React has drawn it
// (a mutation's pending flag even later, after the query cache's own timer),
// and a double click or a second Enter arriving before that would start the
// write again. The pending state is still kept, to show the button disabled.

import { useMutation, type DefaultError, type MutateOptions, type UseMutationOptions, type UseMutationResult } from "@tanstack/react-query";
import { useRef, useState } from "react";

/** A guarded action: call it to start; `pending` while one of its starts has not answered. */
export type Write<A extends unknown[], R> = ((...args: A) => Promise<R | undefined>) & { readonly pending: boolean };

const sameKey = () => "";

/**
 * `action` behind the guard. A start whose key (by default the same for
 * every start) matches one not yet settled does nothing and answers
 * undefined; otherwise the latest rendered `action` runs at once and its
 * answer or failure is the call's. The function keeps its identity from
 * render to render (a memoised table's cells may hold it); each component
 * holding the hook has its own guard.
 */
export function useWrite<A extends unknown[], R>(action: (...args: A) => Promise<R> | R, keyOf: (...args: A) => string = sameKey): Write<A, R> {
  const latest = useRef({ action, keyOf });
  latest.current = { action, keyOf };
  const [count, setCount] = useState(0);
  const [start] = useState(() => {
    const running = new Set<string>();
    return async (...args: A): Promise<R | undefined> => {
      const key = latest.current.keyOf(...args);
      if (running.has(key)) return undefined;
      running.add(key);
      setCount((n) => n + 1);
      try {
        return await latest.current.action(...args);
      } finally {
        running.delete(key);
        setCount((n) => n - 1);
      }
    };
  });
  return Object.assign(start, { pending: count > 0 });
}

/** The mutation's variables as a key: the same change asked twice is one start. */
function variablesKey(variables: unknown): string {
  try {
    return JSON.stringify(variables) ?? "";
  } catch {
    return "";
  }
}

type Mutate<TData, TError, TVariables, TContext> = (variables: TVariables, options?: MutateOptions<TData, TError, TVariables, TContext>) => void;

// Omit over each member of the result's union, so that isSuccess still tells variables and data apart.
type OmitEach<T, K extends PropertyKey> = T extends unknown ? Omit<T, K> : never;

export type WriteMutationResult<TData, TError, TVariables, TContext> = OmitEach<UseMutationResult<TData, TError, TVariables, TContext>, "mutate" | "mutateAsync"> & {
  mutate: Mutate<TData, TError, TVariables, TContext>;
  /** Answers undefined when the same variables' start is still unanswered. */
  mutateAsync: Write<[TVariables, MutateOptions<TData, TError, TVariables, TContext>?], TData>;
};

/**
 * useMutation behind the guard: a start with the same variables as one still
 * unanswered does nothing (different variables, such as two rows' changes,
 * each go); `isPending` is set from the start itself.
 */
export function useWriteMutation<TData = unknown, TError = DefaultError, TVariables = void, TContext = unknown>(
  options: UseMutationOptions<TData, TError, TVariables, TContext>,
): WriteMutationResult<TData, TError, TVariables, TContext> {
  const mutation = useMutation(options);
  const write = useWrite<[TVariables, MutateOptions<TData, TError, TVariables, TContext>?], TData>(
    (variables: TVariables, opts?: MutateOptions<TData, TError, TVariables, TContext>) => mutation.mutateAsync(variables, opts),
    (variables) => variablesKey(variables),
  );
  return {
    ...mutation,
    isPending: mutation.isPending || write.pending,
    // As useMutation's own mutate: the failure is the mutation's (its onError), not the caller's.
    mutate: (variables, opts) => void write(variables, opts).catch(() => {}),
    mutateAsync: write,
  } as WriteMutationResult<TData, TError, TVariables, TContext>;
}
