#pragma once
// The organisation directory's data packet: one organisation as an XML
// packet of one row (field list and row), the small outline reader that
// takes it apart and the row writer that puts it back, and the caption
// table of the editor window.
//
// The reader is deliberately simple: no escapes, entities or comments, and a
// ">" anywhere ends a tag. Attribute values are copied as written.
#include <string>
#include <vector>

namespace qv {

// The packet the editor starts with: the field list and one example row.
std::string DefaultOrgPacket();

// XML text as an indented outline, one element per line (each ending in
// CR LF): an element with its attributes on its own line, the text between
// tags on a line one level deeper, an empty element's name and then its
// attributes one per line, one level deeper again.
std::string XmlOutline(const std::string& text);

class TXMLRow {
public:
    // All attribute lines (name "=" value as written), each ending in CR LF.
    std::string GetText() const;
    void SetText(const std::string& text);
    // The value of the first line with that name (any letter case), without
    // one pair of surrounding double quotes.
    std::string GetValue(const std::string& name) const;
    // Registers each field of the text between <FIELDS> and </FIELDS> with
    // an empty quoted value, keeping a value already there.
    void LoadFields(const std::string& text);
    // Takes the attributes of the row in the text between <ROWDATA> and
    // </ROWDATA>; nothing changes when its first element is not a ROW.
    void LoadRow(const std::string& text);
    // The ROW element of the non-empty attributes; empty when there is none.
    std::string BuildRowElement() const;

    const std::vector<std::string>& Attributes() const { return FAttributes; }

private:
    // Index of the first line with that name, or -1.
    int IndexOfName(const std::string& name) const;

    std::vector<std::string> FAttributes;
};

// What the editor's memo holds after "&New" on the memo text: the parsed
// field list, the row rebuilt as one ROW element and the packet as it was.
// An empty memo stays empty.
std::string NewOrgPacketText(const std::string& memo);

// A captioned field of the editor: its tag, its caption, its group.
struct CaptionedField {
    int tag = 0;
    std::string caption;
    std::string group;
};

// The standard captions, entry N the caption of the field with tag N (the
// fields' "%.2u=caption" lines sorted without regard to case).
std::vector<std::string> CollectCaptions(const std::vector<CaptionedField>& fields);

// "standard=current" for each field of the group (in the given order) whose
// tag has a standard caption, each line ending in CR LF.
std::string GroupCaptions(const std::vector<CaptionedField>& fields, const std::string& group,
                          const std::vector<std::string>& standardCaptions);

}  // namespace qv
