// Put into the served page by the browser tests: the bridge module, loaded
// in the page as the interface loads it, within reach of the test.

import * as bridge from '../../src/bridge';

(window as unknown as { qorviProbe: typeof bridge }).qorviProbe = bridge;
