// Put into the served page by the browser tests: the bridge module, the
// stores and the routes, loaded in the page as the interface loads them (a
// second set, over the same local storage and host), within reach of the test.

import * as bridge from '../../src/bridge';
import * as routes from '../../src/routes';
import { pageTabEnv } from '../../src/screens/page-tab-env';
import { createWifiMarks, wifiOperations } from '../../src/screens/wifi/wifi-settings';
import * as stores from '../../src/stores';

Object.assign(window as unknown as object, {
  qorviProbe: bridge,
  qorviStores: stores,
  qorviRoutes: routes,
  qorviWifi: { pageTabEnv, createWifiMarks, wifiOperations },
});
