// A shared context whose hook refuses to run outside its provider, with the
// provider's own sentence.

import { createContext, useContext, type Context } from 'react';

export function requiredContext<T>(outsideText: string): { Context: Context<T | null>; use: () => T } {
  const Context = createContext<T | null>(null);
  return {
    Context,
    use() {
      const value = useContext(Context);
      if (value === null) throw new Error(outsideText);
      return value;
    },
  };
}
