// Types of quillora-bridge.js, the client library for pages shown in the
// Quillora panel. The protocol underneath: docs/page-protocol.md.

/**
 * Media content: strict standard Base64 text (RFC 4648 with "+", "/" and "="
 * padding, no white space; passed on unchanged), bytes, a Blob or File, a
 * ReadableStream of Uint8Arrays, or a Response (its body). Where the panel
 * takes media as bytes, everything but text goes to it as bytes, in pieces,
 * never whole in memory; elsewhere it is read whole and sent as Base64 text.
 */
export type MediaData = string | ArrayBuffer | ArrayBufferView | Blob | ReadableStream<Uint8Array> | Response;

/** How long to wait for the panel's answer. */
export interface RequestOptions {
  /**
   * Milliseconds to wait for the answer; then the promise rejects with a
   * QuilloraError whose code is "timeout". The panel still carries the request
   * out: a time-out ends the wait, not the import, upload or sign-in work.
   */
  timeout?: number;
  /**
   * Aborting stops the wait (the promise rejects with the signal's reason).
   * Media going to the panel as bytes are stopped too: an import leaves no
   * file and no temporary file, an upload's request is aborted. A request
   * already carried out (a sign-in, a whole Base64 text) is not undone.
   */
  signal?: AbortSignal;
}

/** Options of importMedia and uploadPut. */
export interface MediaOptions extends RequestOptions {
  /**
   * The media's length in bytes, for a ReadableStream (or a Response without
   * Content-Length). Uploads need a length: pre-signed URLs take a fixed
   * Content-Length. Media that end short of it or run past it fail.
   */
  size?: number;
  /**
   * Called as bytes are handed to the panel: bytes so far, and the total
   * when known (else null). Only where the panel takes media as bytes.
   */
  onProgress?: (done: number, total: number | null) => void;
}

export type QuilloraErrorCode =
  /** The panel answered with a failure; `message` is the panel's own text. */
  | "panel"
  /** No answer within `timeout`. */
  | "timeout"
  /** The page is not shown by the panel, or the panel's answers cannot reach the library. */
  | "unavailable"
  /** The message could not be posted (or its bytes could not be read). */
  | "post";

export class QuilloraError extends Error {
  constructor(message: string, options?: { code?: QuilloraErrorCode; cause?: unknown });
  readonly name: "QuilloraError";
  readonly code: QuilloraErrorCode;
  readonly cause?: unknown;
}

/** The session the panel keeps in the user's keyring. */
export interface Session {
  /** Must not be empty. */
  refreshToken: string;
  /** An https URL on one of the vendor's three hosts. */
  tokenEndpoint: string;
  /** Stored as the empty string when left out. */
  clientId?: string;
}

/** A fresh access token. */
export interface AccessToken {
  accessToken: string;
  /** Milliseconds since 1970-01-01T00:00:00Z. */
  expiresAt: number;
}

export interface UploadResult {
  /** True when the storage answered with a status from 200 to 299. */
  ok: boolean;
  /** The HTTP status; 0 when the request was refused before sending or failed in transport. */
  status: number;
}

export interface Auth {
  /**
   * Stores the session. Resolves when it is stored; rejects with a
   * QuilloraError "Invalid auth save payload" or "Keychain write failed".
   */
  save(session: Session, options?: RequestOptions): Promise<void>;
  /**
   * A fresh access token from the stored session, or null when there is no
   * session (none stored, or the token endpoint refused the refresh token, or
   * a save or sign-out came in between). Rejects with a QuilloraError
   * "Token refresh transport error", "Token refresh failed (HTTP <status>)",
   * "Could not persist refreshed session" or "Could not encode refresh result".
   */
  refresh(options?: RequestOptions): Promise<AccessToken | null>;
  /** Forgets the stored session. Always resolves. */
  signOut(options?: RequestOptions): Promise<void>;
}

export interface Bridge {
  /** Whether the page is shown by the panel (its "quillora" channel is there). */
  isAvailable(): boolean;
  /**
   * Asks the panel to open an https link to one of the vendor's hosts in the
   * user's browser. The panel never answers; a link it does not allow, or one
   * beyond its pace, is dropped without a word.
   * @throws TypeError when `url` is not a string; QuilloraError ("unavailable") outside the panel.
   */
  openExternal(url: string): void;
  /**
   * Saves the file into the user's Downloads/Quillora folder and offers it in
   * the panel's tray. Resolves true when saved, false when refused (a name or
   * content the panel does not take) or when the file could not be written.
   */
  importMedia(name: string, data: MediaData, options?: MediaOptions): Promise<boolean>;
  /**
   * Sends the bytes with one HTTP PUT to a pre-signed URL on an allowed host.
   * @throws TypeError (as a rejection) for a stream of unknown length where
   * the panel takes bytes: give `size`.
   */
  uploadPut(url: string, contentType: string, data: MediaData, options?: MediaOptions): Promise<UploadResult>;
  readonly auth: Auth;
}

/**
 * A bridge bound to one window; the functions below use one bound to the
 * page's own window, made on first use.
 */
export function createBridge(target?: object): Bridge;

export function isAvailable(): boolean;
export function openExternal(url: string): void;
export function importMedia(name: string, data: MediaData, options?: MediaOptions): Promise<boolean>;
export function uploadPut(
  url: string,
  contentType: string,
  data: MediaData,
  options?: MediaOptions,
): Promise<UploadResult>;
export const auth: Auth;

/**
 * Standard Base64 of bytes (a typed array's own bytes only), without line
 * breaks; safe for large media.
 */
export function bytesToBase64(data: ArrayBuffer | ArrayBufferView): string;
