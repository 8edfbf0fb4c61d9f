// The cloud session and the sign-in forms: the state of CloudSessionProvider
// and every sign-in operation, over injected fetch, records, clock, random
// source, browser opener and redirect listener. No operation throws: every
// failure ends in `message`. Log lines name operations and statuses only,
// never a token, password, code or verifier.

import { createStore, type StoreApi } from 'zustand/vanilla';

import { errorText } from '../bridge/invoke';
import type { AuthCallback } from '../bridge/types';
import { AUTH_CALLBACK_PORT, TOKEN_REFRESH_MARGIN_MS } from '../constants/storage-keys';
import {
  exchangeAuthorizationCode,
  hostedAuthUrl,
  isNonBlankText,
  isSuccessStatus,
  pkceChallengeFor,
  randomUrlSafeString,
  readTokenExpiry,
  refreshGrantFields,
  signInWithPassword,
  tokenReplyObject,
  tokenRequest,
  userPoolRequest,
  type FetchLike,
  type HostedAuthMode,
  type RandomBytes,
} from './auth';
import type { CloudClock, CloudLog, TimerHandle } from './clock';
import { loadCloudSession, saveCloudSession, type CloudSession, type SessionRecords } from './session-storage';

export type CloudAuthView = 'sign-in' | 'create-account' | 'confirm-code' | 'forgot-password' | 'forgot-confirm';

export interface CloudSessionState {
  session: CloudSession | null;
  busy: boolean;
  message: string | null;
  view: CloudAuthView;
  usernameInput: string;
  passwordInput: string;
  passwordConfirmInput: string;
  confirmCodeInput: string;
  signUpEmail: string;
  passwordVisible: boolean;
}

/** A form's submit event: only its default submission is stopped. */
export type SubmitEvent = { preventDefault(): void } | undefined;

export interface CloudSessionOperations {
  setMessage(message: string | null): void;
  setView(view: CloudAuthView): void;
  setUsernameInput(text: string): void;
  setPasswordInput(text: string): void;
  setPasswordConfirmInput(text: string): void;
  setConfirmCodeInput(text: string): void;
  setPasswordVisible(visible: boolean): void;
  setSession(session: CloudSession | null): void;
  clearSession(): void;
  handleSignInSubmit(event?: SubmitEvent): Promise<void>;
  handleCreateAccount(): void;
  handleSignUpSubmit(event?: SubmitEvent): Promise<void>;
  handleConfirmSubmit(event?: SubmitEvent): Promise<void>;
  handleForgotPassword(): void;
  handleForgotPasswordSubmit(event?: SubmitEvent): Promise<void>;
  handleForgotPasswordConfirm(event?: SubmitEvent): Promise<void>;
  refreshSession(silent?: boolean): Promise<boolean>;
  startHostedAuth(mode: HostedAuthMode): Promise<void>;
}

export interface CloudSessionDeps {
  fetch: FetchLike;
  records: SessionRecords;
  clock: CloudClock;
  random: RandomBytes;
  /** Opens an address in the system's default browser. */
  openUrl(url: string): Promise<void>;
  waitForCloudAuthCallback(port: number, timeoutMs: number): Promise<AuthCallback>;
  log: CloudLog;
}

export interface CloudSessionController extends CloudSessionOperations {
  store: StoreApi<CloudSessionState>;
  /** Starts the automatic refresh of the current session (and of every later one). */
  start(): void;
  /** Stops every timer. */
  dispose(): void;
}

const AUTH_CALLBACK_TIMEOUT_MS = 300_000;
const REFRESH_CHECK_MS = 60_000;
const REOPEN_SIGN_IN_MS = 250;
const MIN_PASSWORD_CHARS = 6;

/** The one failing check's text, or null when every check holds. */
type Check = [failed: boolean, text: string];
const firstFailure = (checks: Check[]): string | null => checks.find(([failed]) => failed)?.[1] ?? null;

const passwordTooShort = (password: string) => [...password].length < MIN_PASSWORD_CHARS;

export function createCloudSessionController(deps: CloudSessionDeps): CloudSessionController {
  const { clock, log } = deps;
  const auth = { fetch: deps.fetch, now: () => clock.now() };
  const store = createStore<CloudSessionState>(() => ({
    session: loadCloudSession(deps.records, auth.now),
    busy: false,
    message: null,
    view: 'sign-in',
    usernameInput: '',
    passwordInput: '',
    passwordConfirmInput: '',
    confirmCodeInput: '',
    signUpEmail: '',
    passwordVisible: false,
  }));
  const get = () => store.getState();
  const set = (patch: Partial<CloudSessionState>) => store.setState(patch);

  let refreshing = false;
  let checkTimer: TimerHandle | null = null;
  let unsubscribe: (() => void) | null = null;
  const pending = new Set<TimerHandle>();

  function setSession(session: CloudSession | null): void {
    set({ session });
    saveCloudSession(deps.records, session);
  }

  /** Runs a form operation: its checks first (even while busy), then the busy guard, its progress text and steps. */
  async function formOperation(
    event: SubmitEvent,
    failure: string | null,
    progress: string,
    steps: () => Promise<void>,
  ): Promise<void> {
    event?.preventDefault();
    if (failure !== null) {
      set({ message: failure });
      return;
    }
    if (get().busy) return;
    set({ busy: true, message: progress });
    try {
      await steps();
    } catch (e) {
      set({ message: errorText(e) });
    } finally {
      set({ busy: false });
    }
  }

  const signIn = (email: string, password: string) => signInWithPassword(auth, email, password);
  /** The address a code was sent to, else the typed one. */
  const codeAddress = () => get().signUpEmail || get().usernameInput.trim();

  async function startHostedAuth(mode: HostedAuthMode): Promise<void> {
    if (get().busy) return;
    set({ busy: true, message: mode === 'create' ? 'Opening cloud account creation...' : 'Opening cloud sign-in...' });
    try {
      const state = randomUrlSafeString(deps.random, 32);
      const verifier = randomUrlSafeString(deps.random, 64);
      const challenge = await pkceChallengeFor(verifier);
      const address = hostedAuthUrl(mode, state, challenge);
      // The listener is up before the browser can come back to it.
      const callback = deps.waitForCloudAuthCallback(AUTH_CALLBACK_PORT, AUTH_CALLBACK_TIMEOUT_MS);
      callback.catch(() => undefined);
      await deps.openUrl(address);
      log.info(`[cloud-auth] hosted ${mode === 'create' ? 'sign-up' : 'sign-in'} opened; waiting for the redirect`);
      const { query } = await callback;
      const params = new URLSearchParams(query);
      const error = params.get('error');
      if (error !== null) {
        const description = params.get('error_description');
        throw description !== null ? `${error}: ${description}` : error;
      }
      if (params.get('state') !== state) throw new Error('Cloud callback state mismatch. Please retry sign-in.');
      const code = params.get('code');
      if (!code) throw new Error('Cloud callback did not return an authorization code.');
      const session = await exchangeAuthorizationCode(auth, code, verifier);
      setSession(session);
      set({
        message: session.refreshToken
          ? 'Cloud sign-in complete. Session will stay active automatically.'
          : 'Cloud sign-in complete. This account did not return a refresh token.',
      });
      log.info('[cloud-auth] hosted sign-in complete');
    } catch (e) {
      log.warn(`[cloud-auth] hosted sign-in failed: ${errorText(e)}`);
      set({ message: errorText(e) });
    } finally {
      set({ busy: false });
    }
  }

  async function refreshSession(silent = false): Promise<boolean> {
    const previous = get().session;
    if (refreshing || !previous?.refreshToken) return false;
    refreshing = true;
    set({ busy: true });
    try {
      const reply = await tokenRequest(deps.fetch, refreshGrantFields(previous.refreshToken));
      if (!isSuccessStatus(reply.status)) {
        const body = await reply.text().catch(() => '');
        log.warn(`[cloud-auth] token refresh refused (${reply.status})`);
        if (reply.status === 400 || reply.status === 401 || body.toLowerCase().includes('invalid_grant')) {
          setSession(null);
          set({ message: 'Cloud session expired. Reopening sign-in...' });
          const timer = clock.setTimeout(() => {
            pending.delete(timer);
            void startHostedAuth('sign-in');
          }, REOPEN_SIGN_IN_MS);
          pending.add(timer);
        }
        throw new Error(`Cloud token refresh failed (${reply.status}).`);
      }
      const body = await tokenReplyObject(reply);
      if (!isNonBlankText(body.access_token)) throw new Error('Cloud token refresh did not return an access token.');
      const now = clock.now();
      const expiresIn = body.expires_in;
      const session: CloudSession = {
        accessToken: body.access_token,
        refreshToken: isNonBlankText(body.refresh_token) ? body.refresh_token : previous.refreshToken,
        idToken: isNonBlankText(body.id_token) ? body.id_token : previous.idToken,
        expiresAt:
          typeof expiresIn === 'number' && Number.isFinite(expiresIn)
            ? now + Math.max(0, expiresIn) * 1000
            : readTokenExpiry(body.access_token),
        updatedAt: now,
      };
      // The check that the new session starts finds this refresh still in flight.
      setSession(session);
      if (!silent) set({ message: 'Cloud session refreshed successfully.' });
      log.info('[cloud-auth] session refreshed');
      return true;
    } catch (e) {
      if (!silent) set({ message: errorText(e) });
      return false;
    } finally {
      refreshing = false;
      set({ busy: false });
    }
  }

  /** Refreshes silently when the session expires within the margin. */
  function checkExpiry(): void {
    const session = get().session;
    if (!session?.refreshToken || session.expiresAt === null) return;
    if (session.expiresAt - clock.now() <= TOKEN_REFRESH_MARGIN_MS) void refreshSession(true);
  }

  function watchSession(session: CloudSession | null): void {
    if (checkTimer !== null) clock.clearInterval(checkTimer);
    checkTimer = null;
    if (!session?.refreshToken || session.expiresAt === null) return;
    checkExpiry();
    checkTimer = clock.setInterval(checkExpiry, REFRESH_CHECK_MS);
  }

  return {
    store,
    start() {
      if (unsubscribe) return;
      unsubscribe = store.subscribe((state, before) => {
        if (state.session !== before.session) watchSession(state.session);
      });
      watchSession(get().session);
    },
    dispose() {
      unsubscribe?.();
      unsubscribe = null;
      if (checkTimer !== null) clock.clearInterval(checkTimer);
      checkTimer = null;
      for (const timer of pending) clock.clearTimeout(timer);
      pending.clear();
    },
    setMessage: (message) => set({ message }),
    setView: (view) => set({ view }),
    setUsernameInput: (usernameInput) => set({ usernameInput }),
    setPasswordInput: (passwordInput) => set({ passwordInput }),
    setPasswordConfirmInput: (passwordConfirmInput) => set({ passwordConfirmInput }),
    setConfirmCodeInput: (confirmCodeInput) => set({ confirmCodeInput }),
    setPasswordVisible: (passwordVisible) => set({ passwordVisible }),
    setSession,
    clearSession() {
      setSession(null);
      set({ message: 'Cloud session cleared.' });
    },

    handleSignInSubmit(event) {
      const email = get().usernameInput.trim();
      const password = get().passwordInput;
      return formOperation(
        event,
        firstFailure([[!email || !password, 'Enter your email and password.']]),
        'Signing in...',
        async () => {
          const session = await signIn(email, password);
          setSession(session);
          set({
            passwordInput: '',
            message: session.refreshToken ? 'Signed in. Session will stay active automatically.' : 'Signed in.',
          });
        },
      );
    },

    handleCreateAccount() {
      set({ message: null, passwordInput: '', passwordConfirmInput: '', view: 'create-account' });
    },

    handleSignUpSubmit(event) {
      const email = get().usernameInput.trim();
      const { passwordInput: password, passwordConfirmInput: repeated } = get();
      const failure = firstFailure([
        [!email || !password, 'Enter your email and password.'],
        [password !== repeated, 'Passwords do not match.'],
        [passwordTooShort(password), 'Password must be at least 6 characters.'],
      ]);
      return formOperation(event, failure, 'Creating account...', async () => {
        const reply = await userPoolRequest(deps.fetch, 'SignUp', {
          Username: email,
          Password: password,
          UserAttributes: [{ Name: 'email', Value: email }],
        });
        set({ signUpEmail: email, passwordConfirmInput: '', confirmCodeInput: '' });
        if (reply.UserConfirmed === true) {
          setSession(await signIn(email, password));
          set({ passwordInput: '', view: 'sign-in', message: 'Account created and signed in.' });
        } else {
          set({ view: 'confirm-code', message: 'Check your email for a 6-digit confirmation code.' });
        }
      });
    },

    handleConfirmSubmit(event) {
      const email = codeAddress();
      const code = get().confirmCodeInput.trim();
      const failure = firstFailure([[!email || !code, 'Enter the confirmation code from your email.']]);
      return formOperation(event, failure, 'Confirming account...', async () => {
        await userPoolRequest(deps.fetch, 'ConfirmSignUp', { Username: email, ConfirmationCode: code });
        set({ message: 'Confirmed! Signing in...' });
        setSession(await signIn(email, get().passwordInput));
        set({
          passwordInput: '',
          confirmCodeInput: '',
          view: 'sign-in',
          message: 'Account confirmed and signed in. Welcome!',
        });
      });
    },

    handleForgotPassword() {
      set({
        message: null,
        passwordInput: '',
        passwordConfirmInput: '',
        confirmCodeInput: '',
        view: 'forgot-password',
      });
    },

    handleForgotPasswordSubmit(event) {
      const email = get().usernameInput.trim();
      const failure = firstFailure([[!email, 'Enter your email to receive a reset code.']]);
      return formOperation(event, failure, 'Sending reset code...', async () => {
        await userPoolRequest(deps.fetch, 'ForgotPassword', { Username: email });
        set({
          signUpEmail: email,
          confirmCodeInput: '',
          passwordInput: '',
          passwordConfirmInput: '',
          view: 'forgot-confirm',
          message: `A 6-digit reset code was sent to ${email}.`,
        });
      });
    },

    handleForgotPasswordConfirm(event) {
      const email = codeAddress();
      const code = get().confirmCodeInput.trim();
      const { passwordInput: password, passwordConfirmInput: repeated } = get();
      const failure = firstFailure([
        [!email || !code, 'Enter the reset code from your email.'],
        [!password, 'Enter a new password.'],
        [password !== repeated, 'Passwords do not match.'],
        [passwordTooShort(password), 'Password must be at least 6 characters.'],
      ]);
      return formOperation(event, failure, 'Resetting password...', async () => {
        await userPoolRequest(deps.fetch, 'ConfirmForgotPassword', {
          Username: email,
          ConfirmationCode: code,
          Password: password,
        });
        set({ message: 'Password reset! Signing in...' });
        setSession(await signIn(email, password));
        set({
          passwordInput: '',
          passwordConfirmInput: '',
          confirmCodeInput: '',
          view: 'sign-in',
          message: 'Password reset and signed in. Welcome back!',
        });
      });
    },

    refreshSession,
    startHostedAuth,
  };
}
