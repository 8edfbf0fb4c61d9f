// The WiFi screen's form: the chosen mode and the two forms' fields, as a
// reducer, seeded from the device's configuration whenever that changes.

import type { JsonObject } from '../../bridge/types';

export interface WifiFormState {
  mode: 'station' | 'ap';
  ssid: string;
  password: string;
  passwordVisible: boolean;
  apSsid: string;
  apPassword: string;
  apPasswordVisible: boolean;
}

export type WifiFormAction =
  | { type: 'setMode'; mode: 'station' | 'ap' }
  | { type: 'setSsid'; value: string }
  | { type: 'setPassword'; value: string }
  | { type: 'togglePasswordVisible' }
  | { type: 'setApSsid'; value: string }
  | { type: 'setApPassword'; value: string }
  | { type: 'toggleApPasswordVisible' }
  | { type: 'seedFromInfo'; info: JsonObject | null | undefined };

export const INITIAL_WIFI_FORM: WifiFormState = {
  mode: 'station',
  ssid: '',
  password: '',
  passwordVisible: false,
  apSsid: '',
  apPassword: '',
  apPasswordVisible: false,
};

const textOf = (value: unknown) => (typeof value === 'string' ? value : '');

export function wifiFormReducer(state: WifiFormState, action: WifiFormAction): WifiFormState {
  switch (action.type) {
    case 'setMode':
      return { ...state, mode: action.mode };
    case 'setSsid':
      return { ...state, ssid: action.value };
    case 'setPassword':
      return { ...state, password: action.value };
    case 'togglePasswordVisible':
      return { ...state, passwordVisible: !state.passwordVisible };
    case 'setApSsid':
      return { ...state, apSsid: action.value };
    case 'setApPassword':
      return { ...state, apPassword: action.value };
    case 'toggleApPasswordVisible':
      return { ...state, apPasswordVisible: !state.apPasswordVisible };
    case 'seedFromInfo': {
      const info = action.info ?? {};
      const ssid = textOf(info.ssid);
      const password = textOf(info.password);
      if (info.type === 'ap') return { ...state, mode: 'ap', ssid, password, apSsid: ssid, apPassword: '' };
      if (info.type === 'station') return { ...state, mode: 'station', ssid, password };
      return { ...state, ssid, password };
    }
  }
}
