#pragma once
/* The C interface of the signing library qvpPKI.so, shared by the library
 * (pki/) and the program's binding. Texts are NUL-terminated 8-bit strings;
 * a text returned by the library stays valid until the next call into it. */

#ifdef __cplusplus
extern "C" {
#endif

/* Status bits. */
#define QVP_STATUS_STORE_OPEN 2 /* the store was opened by SetStore */
#define QVP_STATUS_LOGGED_ON 4  /* a certificate and its key are ready for signing */

typedef int (*QvpStatusFn)(void);
/* "OK", or a text starting "ERROR:". */
typedef const char* (*QvpSetStoreFn)(const char* storePath, const char* storePassword);
/* The token and certificate description, or a text containing "error". */
typedef const char* (*QvpTokenLogonFn)(void);
/* Writes the signed text and a NUL into out (outSize bytes); returns its
 * length, 0 when nothing was signed. When the signed text does not fit, out
 * gets an empty text and the result is minus the size it needs (its length
 * plus the NUL); a caller that takes every result <= 0 for "nothing signed"
 * stays right. A call with the same text and that much room gets the text
 * signed by the call before, so the token signs it once. */
typedef int (*QvpSignBigFn)(const char* text, char* out, int outSize);
typedef void (*QvpCloseStoreFn)(void);
/* 1 when the store's token is present. */
typedef int (*QvpTokenPresentFn)(void);
/* "OK", or a text starting "ERROR:". */
typedef const char* (*QvpLogoffFn)(void);
/* Signs the file inPath into outPath; 1 on success. */
typedef int (*QvpSignfileFn)(const char* inPath, const char* outPath);

/* Asked by the library during TokenLogon when the token needs a PIN and has
 * no protected authentication path of its own. Writes at most size - 1 bytes
 * and a NUL into pin; returns the PIN's length, or -1 when there is none. */
typedef int (*QvpPinCallback)(const char* tokenLabel, char* pin, int size, void* context);
/* The extra entry point through which the program registers that callback;
 * a null callback unregisters it. */
typedef void (*QvpSetPinCallbackFn)(QvpPinCallback callback, void* context);

#ifdef __cplusplus
}
#endif
