/* A stand-in signing library for the binding's tests, built twice: complete
 * (FAKE_COMPLETE) and with most entry points missing. Fake* functions let a
 * test steer it and see what it was asked. */
#include <stdio.h>
#include <string.h>

#include "signing/PkiAbi.h"

#define EXPORT __attribute__((visibility("default")))

static const char* kDefaultLogon =
    "Signer=Jane Citizen <jane@clinic.example.org>\r\n"
    "Token ID=fake0001\r\n"
    "SERIAL NUM=0a1b\r\n"
    "SUBJECT=CN=Jane Citizen, L=Hobart, ST=TAS, emailAddress=jane@clinic.example.org\r\n"
    "Email=jane@clinic.example.org\r\n"
    "ISSUER=CN=Fake CA, O=Fake Authority\r\n";

static char logonText[4096];
static int logonIsNull;
static char requiredPin[64];
static int failLogons;
static int storeOpen;
static int signMode;
static int signOverhead;
static int lastSignSize;
static int calls[16];
static char lastStorePath[1024];
static char lastStorePassword[256];
static char lastPin[64];
static QvpPinCallback pinCallback;
static void* pinContext;

enum { kStatus, kSetStore, kTokenLogon, kSignBig, kCloseStore, kTokenPresent, kLogoff, kSignfile, kSetPinCallback };

EXPORT void FakeReset(void) {
    snprintf(logonText, sizeof logonText, "%s", kDefaultLogon);
    logonIsNull = 0;
    requiredPin[0] = '\0';
    failLogons = 0;
    storeOpen = 0;
    signMode = 0;
    signOverhead = 0;
    lastSignSize = 0;
    memset(calls, 0, sizeof calls);
    lastStorePath[0] = lastStorePassword[0] = lastPin[0] = '\0';
    pinCallback = NULL;
    pinContext = NULL;
}

/* The text TokenLogon returns; NULL makes it return a null pointer. */
EXPORT void FakeSetLogonText(const char* text) {
    logonIsNull = text == NULL;
    snprintf(logonText, sizeof logonText, "%s", text ? text : "");
}
/* The next n logons fail as if no token were there. */
EXPORT void FakeFailNextLogons(int n) { failLogons = n; }
/* A PIN the token insists on; empty: none needed. */
EXPORT void FakeRequirePin(const char* pin) { snprintf(requiredPin, sizeof requiredPin, "%s", pin ? pin : ""); }
/* 0: nothing signed; 1: "SIGNED:" + text; 2: fills the whole buffer without
 * a NUL and claims it all; 3: "SIGNED" but claims 1000 characters more;
 * 4: "SIGNED:" + text but claims 5 characters; 5: returns -1;
 * 6: "SIGNED:" + text + the overhead in '=', and when that does not fit,
 * minus the size it needs; 7: the same, but 0 when it does not fit (a
 * library that does not say); 8: always asks for 1000 bytes more than given. */
EXPORT void FakeSetSignMode(int mode) { signMode = mode; }
/* Bytes modes 6 and 7 add to the signed text, as a signature would. */
EXPORT void FakeSetSignOverhead(int bytes) { signOverhead = bytes; }
EXPORT int FakeLastSignSize(void) { return lastSignSize; }
EXPORT int FakeCalls(int entry) { return calls[entry]; }
EXPORT const char* FakeLastStorePath(void) { return lastStorePath; }
EXPORT const char* FakeLastStorePassword(void) { return lastStorePassword; }
EXPORT const char* FakeLastPin(void) { return lastPin; }
EXPORT int FakePinCallbackSet(void) { return pinCallback != NULL; }

__attribute__((constructor)) static void Init(void) { FakeReset(); }

EXPORT int Status(void) {
    ++calls[kStatus];
    return storeOpen ? QVP_STATUS_STORE_OPEN : 0;
}

EXPORT const char* TokenLogon(void) {
    ++calls[kTokenLogon];
    if (failLogons > 0) {
        --failLogons;
        return "Error: Token not present\r\nInsert the card";
    }
    if (requiredPin[0]) {
        char pin[64];
        int n = pinCallback ? pinCallback("FAKE TOKEN", pin, sizeof pin, pinContext) : -1;
        if (n < 0) return "Error: No PIN was given for token FAKE TOKEN.";
        snprintf(lastPin, sizeof lastPin, "%s", pin);
        if (strcmp(pin, requiredPin) != 0) return "Error: Token FAKE TOKEN refused the logon: PIN incorrect";
    }
    return logonIsNull ? NULL : logonText;
}

#ifdef FAKE_COMPLETE
EXPORT const char* SetStore(const char* path, const char* password) {
    ++calls[kSetStore];
    snprintf(lastStorePath, sizeof lastStorePath, "%s", path ? path : "");
    snprintf(lastStorePassword, sizeof lastStorePassword, "%s", password ? password : "");
    storeOpen = 1;
    return "OK";
}

EXPORT int SignBig(const char* text, char* out, int size) {
    ++calls[kSignBig];
    lastSignSize = size;
    int n;
    switch (signMode) {
        case 1:
            n = snprintf(out, (size_t)size, "SIGNED:%s", text);
            return n < size ? n : 0;
        case 2:
            memset(out, 'x', (size_t)size);
            return size;
        case 3:
            snprintf(out, (size_t)size, "SIGNED");
            return 1006;
        case 4:
            snprintf(out, (size_t)size, "SIGNED:%s", text);
            return 5;
        case 5:
            return -1;
        case 6:
        case 7: {
            const size_t need = strlen("SIGNED:") + strlen(text) + (size_t)signOverhead + 1;
            if (need > (size_t)size) return signMode == 6 ? -(int)need : 0;
            n = snprintf(out, (size_t)size, "SIGNED:%s", text);
            memset(out + n, '=', (size_t)signOverhead);
            out[n + signOverhead] = '\0';
            return n + signOverhead;
        }
        case 8:
            return -(size + 1000);
        default:
            out[0] = '\0';
            return 0;
    }
}

EXPORT void CloseStore(void) {
    ++calls[kCloseStore];
    storeOpen = 0;
}

EXPORT int TokenPresent(void) { return ++calls[kTokenPresent], 1; }
EXPORT const char* Logoff(void) { return ++calls[kLogoff], "OK"; }
EXPORT int Signfile(const char* in, const char* out) { return ++calls[kSignfile], 0; }

EXPORT void SetPinCallback(QvpPinCallback callback, void* context) {
    ++calls[kSetPinCallback];
    pinCallback = callback;
    pinContext = context;
}
#endif
