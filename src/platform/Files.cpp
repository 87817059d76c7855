/*
 * Gives the platform-independent part of the file helpers. It builds text folder listings from
 * FindEntries, stamping times in the user's short date order. It also reads files through a
 * FileHandle under a size limit and moves handles so that only one owner closes each.
 */
#include "platform/Files.h"

#include "platform/DateOrder.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

std::string FormatFileTime(int64_t fileTime) {
    std::string fmt = ShortDateFormat();
    // Makes sure a format holding "yy" but not "yyyy" prints a four-digit year.
    if (!Contains(fmt, "yyyy")) {
        size_t p = fmt.find("yy");
        if (p != std::string::npos) fmt.replace(p, 2, "yyyy");
    }
    return FormatDateTime(fmt + " hh:nn", FileTimeToLocal(fileTime));
}

}  // namespace

std::string FileHandle::ReadRegular(size_t maxBytes, std::string& out) {
    out.clear();
    FileFacts facts;
    std::string why;
    // The facts come from the open handle, so a link or FIFO swapped in after opening is still
    // caught. A link is refused before any read.
    if (!Facts(facts)) {
        why = LastErrorText();
    } else if (facts.link) {
        why = "it is a symbolic link";
    } else if (facts.directory) {
        why = "it is a folder";
    } else if (!facts.regular) {
        why = "it is not a regular file";
    } else if (facts.size > maxBytes) {
        why = "it is larger than " + std::to_string(maxBytes) + " bytes";
    } else {
        // The limit is checked again while reading, because a file still growing can pass the size
        // it had when it was looked at.
        out.reserve(static_cast<size_t>(facts.size));
        char buf[65536];
        for (;;) {
            const long n = Read(buf, sizeof buf);
            if (n < 0) {
                why = LastErrorText();
                break;
            }
            if (n == 0) break;
            out.append(buf, static_cast<size_t>(n));
            if (out.size() > maxBytes) {
                why = "it is larger than " + std::to_string(maxBytes) + " bytes";
                break;
            }
        }
    }
    // The handle is closed on every path, and out is emptied on failure so a caller never sees a
    // partial file.
    Close();
    if (!why.empty()) out.clear();
    return why;
}

std::string ListFiles(const std::string& mask, int attr, int fields) {
    std::string records;
    int count = 0;
    for (const FoundEntry& e : FindEntries(mask)) {
        const int a = e.attributes;
        if (attr == 0) {
            if (a & kAttrDirectory) continue;
        } else if (attr != 63) {
            // Any other attr keeps only the entries that have every one of its bits, such as
            // kAttrHidden|kAttrReadOnly.
            if ((a & attr) != attr) continue;
        }
        ++count;
        if (fields & 0x01) records += e.shortName + "\n";
        if (fields & 0x02) records += e.name + "\n";
        if (fields & 0x04) records += FormatFileTime(e.writeTime) + "\n";
        if (fields & 0x08) records += FormatFileTime(e.creationTime) + "\n";
        if (fields & 0x10) records += FormatFileTime(e.accessTime) + "\n";
        if (fields & 0x20) records += std::to_string(e.size) + "\n";
        if (fields & 0x40) records += std::to_string(a) + "\n";
        records += "\r";
    }
    if (count == 0) return "0\r";
    // Two files with fields 0x02 give "2\ra.txt\n\rb.txt\n\r".
    return std::to_string(count) + "\r" + records;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        // The handle held before is closed first. The other handle is then marked closed so that
        // its destructor does not close the handle taken over. The self-check keeps x =
        // std::move(x) from closing x.
        Close();
        handle_ = other.handle_;
        other.handle_ = kClosed;
    }
    return *this;
}

bool FileHandle::ReadRest(std::string& out) {
    out.clear();
    char buf[65536];
    for (;;) {
        const long n = Read(buf, sizeof buf);
        // Bytes read before a failure stay in out.
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace qv
