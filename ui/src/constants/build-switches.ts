// Switches fixed when the page is built. The ordinary build leaves them off;
// `scripts/build.mjs --test-switches` turns them on for the page that the
// browser tests drive, so that screens this build keeps out of reach can
// still be tested as they are.

declare const QORVI_TEST_SWITCHES: boolean | undefined;

/** The page was built for the browser tests. */
export const TEST_SWITCHES: boolean = typeof QORVI_TEST_SWITCHES !== 'undefined' && QORVI_TEST_SWITCHES === true;
