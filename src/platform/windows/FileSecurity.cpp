/*
 * Reads and builds Windows access control for files. AccessOf compares a handle's owner and the
 * allow entries of its DACL with the SID of the user this process runs as. MakePrivate turns that
 * same SID into a protected descriptor that grants full control to that user alone; the caller
 * passes it to a create call and releases it with FreePrivate. ErrorText turns a system error code
 * into text.
 */
#include "platform/windows/FileSecurity.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/windows/WidePath.h"

namespace qv::filesecurity {
namespace {

// The SID of the user this process runs as, in buffer.
PSID CurrentUserSid(std::vector<unsigned char>& buffer) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    // This first call only asks how many bytes the token's user record needs, so its failure is
    // expected.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    // The SID points into buffer, so it stays valid only while the caller keeps buffer alive and
    // does not resize it.
    return ok ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// An entry for the user that carries any of these rights counts as read access.
constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

}  // namespace

Access AccessOf(HANDLE handle) {
    Access access;
    std::vector<unsigned char> userBuffer;
    PSID user = CurrentUserSid(userBuffer);
    if (!user) return access;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // owner and dacl point into descriptor, which is freed only after the loop has used them.
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return access;
    access.ownedByUser = owner && EqualSid(owner, user);
    // No DACL at all lets everyone in.
    access.privateToUser = dacl != nullptr;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            access.privateToUser = false;
            break;
        }
        const auto* header = static_cast<ACE_HEADER*>(ace);
        // Deny entries and other kinds are passed over: only allow entries decide readability and
        // privacy here.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        // An entry for CREATOR OWNER counts as the user's own.
        const bool isUser = EqualSid(sid, user) || IsWellKnown(sid, WinCreatorOwnerSid);
        if (isUser && (allowed->Mask & kReadRights) != 0) access.readableByOwner = true;
        // Any allow entry for someone other than the user, the system or the administrators clears
        // privacy, whatever its rights. For example, an entry giving Everyone read-only access
        // makes privateToUser false.
        if (!isUser && !IsWellKnown(sid, WinLocalSystemSid) && !IsWellKnown(sid, WinBuiltinAdministratorsSid))
            access.privateToUser = false;
    }
    LocalFree(descriptor);
    return access;
}

bool MakePrivate(SECURITY_ATTRIBUTES& attributes) {
    attributes = SECURITY_ATTRIBUTES{};
    std::vector<unsigned char> userBuffer;
    PSID user = CurrentUserSid(userBuffer);
    wchar_t* sidText = nullptr;
    // sidText is allocated by the system, so it is freed with LocalFree as soon as it has been
    // copied into the SDDL string.
    if (!user || !ConvertSidToStringSidW(user, &sidText)) return false;
    // Protected (no inherited entries), full control for this user only; folders pass it on.
    const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sidText + L")";
    LocalFree(sidText);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // On failure, attributes stay zeroed, so a later FreePrivate has nothing to free.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    return true;
}

void FreePrivate(SECURITY_ATTRIBUTES& attributes) {
    // Does nothing when no descriptor is held, as after a failed MakePrivate. Clearing the pointer
    // makes a second call do nothing as well.
    if (attributes.lpSecurityDescriptor) LocalFree(attributes.lpSecurityDescriptor);
    attributes.lpSecurityDescriptor = nullptr;
}

std::string ErrorText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // n is the number of characters in the message that FormatMessage allocated.
    std::wstring message = n > 0 && text ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    // System messages end in a line break; that break and any trailing blanks are cut.
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
        message.pop_back();
    // A code the system has no text for comes back as "error " and the number, for example "error
    // 12345".
    if (message.empty()) return "error " + std::to_string(code);
    return wide::Narrow(message);
}

}  // namespace qv::filesecurity
