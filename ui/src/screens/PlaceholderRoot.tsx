// What the root shows until the shell is mounted in its place.

import { PRODUCT_NAME } from '../constants/product';

export function PlaceholderRoot() {
  return (
    <main className="placeholder-root">
      <h1>{PRODUCT_NAME}</h1>
      <p>No screens are part of this build yet.</p>
    </main>
  );
}
