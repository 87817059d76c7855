/*
 * Turns an organisation data packet (an XML text holding a field list and one row) into name=value
 * lines, and turns those lines back into a row. XmlOutline flattens the XML into an indented
 * outline. TXMLRow reads field names from that outline with LoadFields and row attributes with
 * LoadRow, keeping them as its attribute lines. BuildRowElement writes those lines back out as one
 * ROW element. NewOrgPacketText runs these steps in order on the editor's memo, and
 * CollectCaptions and GroupCaptions build the editor's caption table from tagged, grouped fields.
 */
#include "admin/OrgDirectory.h"

#include <algorithm>
#include <cstdio>

#include "support/TextHelpers.h"

namespace qv {
namespace {

// XmlOutline starts its depth at -1, and a stray closing tag can push it lower. A count of zero or
// below gives no indent, so a negative value never reaches the size_t cast.
std::string Tabs(int n) { return n > 0 ? std::string(static_cast<size_t>(n), '\t') : std::string(); }

// A line's name and value as a name=value list reads them: a line without
// "=" has an empty name.
std::string NameOf(const std::string& line) {
    const size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

// Returns everything after the first '=', with quotes included, so a value may itself contain '='.
// A line without '=' gives an empty value.
std::string RawValueOf(const std::string& line) {
    const size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

}  // namespace

std::string DefaultOrgPacket() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>  "
           "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
           "<FIELD attrname=\"Name\" fieldtype=\"string\" WIDTH=\"40\"/>"
           "<FIELD attrname=\"Address\" fieldtype=\"string\" WIDTH=\"50\"/>"
           "<FIELD attrname=\"PostCode\" fieldtype=\"string\" WIDTH=\"5\"/>"
           "<FIELD attrname=\"Locality\" fieldtype=\"string\" WIDTH=\"50\"/>"
           "<FIELD attrname=\"Id\" fieldtype=\"string\" required=\"true\" WIDTH=\"80\"/>"
           "<FIELD attrname=\"custom1\" fieldtype=\"string\" WIDTH=\"100\"/>"
           "<FIELD attrname=\"custom2\" fieldtype=\"string\" WIDTH=\"100\"/>"
           "<FIELD attrname=\"custom3\" fieldtype=\"string\" WIDTH=\"100\"/>"
           "<FIELD attrname=\"URI\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\"/>"
           "<FIELD attrname=\"phone\" fieldtype=\"string\" WIDTH=\"15\"/>"
           "<FIELD attrname=\"fax\" fieldtype=\"string\" WIDTH=\"15\"/>"
           "</FIELDS><PARAMS CHANGE_LOG=\"1 0 4\"/></METADATA>"
           "<ROWDATA><ROW RowState=\"4\" Name=\"Harbourside Family Practice\" Address=\"12 Wharf Street\" "
           "PostCode=\"3000\" Locality=\"Springfield\" Id=\"reception@harbourside.example.org\"/></ROWDATA>"
           "</DATAPACKET>";
}

std::string XmlOutline(const std::string& input) {
    // Removes line breaks and tabs first. Then it deletes every space right after a '>', repeating
    // until none is left, so whitespace between tags never becomes a text line: '?>  <DATAPACKET'
    // becomes '?><DATAPACKET'.
    std::string text = StripChars(input, "\r\n\t");
    while (Contains(text, "> ")) text = ReplaceText(text, "> ", ">");

    std::vector<std::string> lines;
    // Starts at -1 so that the first opened element sits at depth 0, with no tab.
    int depth = -1;
    while (Contains(text, "<")) {
        const size_t from = text.find('<');   // 0-based
        const size_t close = text.find('>');  // npos when the tag never ends
        // When the next '<' is not at the start, the text before it is split off as its own line.
        // The loop then goes round again with the tag at position 0.
        if (close != std::string::npos && close > from && from > 0) {
            // Text before the tag: a line of its own, one level below the open element.
            lines.push_back(Tabs(depth + 1) + text.substr(0, from));
            text.erase(0, from);
            continue;
        }
        const std::string head = text.substr(from, 2);
        // The character just before '>' separates an empty element ('.../>') from an opening tag.
        const char last = close != std::string::npos && close > 0 ? text[close - 1] : '\0';
        if (head == "<?") {
            // the declaration says nothing about the outline
        } else if (head == "</") {
            // A closing tag only lowers the depth and adds no line of its own.
            --depth;
        } else {
            const std::string inner = TextBetween(text, "<", ">");
            if (last != '/') {
                ++depth;
                lines.push_back(Tabs(depth) + inner);
            } else {
                // An empty element is a child of the open one: its name one
                // level below it, its attributes one level below the name.
                lines.push_back(Tabs(depth + 1) + TextBefore(inner, " "));
                // Example at depth -1: '<ROW Name="A" Id="b"/>' gives the line 'ROW', then
                // '\tName="A"' and '\tId="b"'. The trailing '/' is dropped and the element name is
                // cut off. Each '" ' between attributes becomes a quote, CR LF and the deeper
                // indent.
                std::string attributes = inner;
                if (!attributes.empty() && attributes.back() == '/') attributes.pop_back();
                attributes = TextAfter(attributes, " ");
                attributes = ReplaceText(attributes, "\" ", "\"\r\n" + Tabs(depth + 2));
                lines.push_back(Tabs(depth + 2) + attributes);
            }
        }
        // Consumes the tag up to its '>'. A tag that never closes empties the text, which ends the
        // loop.
        text = close == std::string::npos ? std::string() : text.substr(close + 1);
    }
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
}

// Compares names lowercased. Since NameOf gives lines without '=' an empty name, asking for an
// empty name finds the first such line.
int TXMLRow::IndexOfName(const std::string& name) const {
    const std::string wanted = LowerCase(name);
    for (size_t i = 0; i < FAttributes.size(); ++i)
        if (LowerCase(NameOf(FAttributes[i])) == wanted) return static_cast<int>(i);
    return -1;
}

std::string TXMLRow::GetText() const {
    std::string out;
    for (const std::string& line : FAttributes) out += line + "\r\n";
    return out;
}

void TXMLRow::SetText(const std::string& text) { FAttributes = SplitLines(text); }

// A value that is a single '"' counts as both opened and closed by that quote, so it comes back
// empty.
std::string TXMLRow::GetValue(const std::string& name) const {
    const int i = IndexOfName(name);
    if (i < 0) return {};
    std::string value = RawValueOf(FAttributes[static_cast<size_t>(i)]);
    if (!value.empty() && value.front() == '"' && value.back() == '"')
        value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
    return value;
}

// Each outline line holding attrname= is one FIELD's attrname attribute. New names are appended in
// field-list order. A name already present with a non-empty raw value (even '""') is left
// unchanged; a present but empty one is reset to name="".
void TXMLRow::LoadFields(const std::string& text) {
    for (const std::string& line : SplitLines(XmlOutline(text))) {
        if (!Contains(line, "attrname=")) continue;
        const std::string name = TextBetween(line, "attrname=\"", "\"");
        const int i = IndexOfName(name);
        if (i >= 0 && !RawValueOf(FAttributes[static_cast<size_t>(i)]).empty()) continue;
        const std::string entry = name + "=\"\"";
        if (i >= 0) FAttributes[static_cast<size_t>(i)] = entry;
        else FAttributes.push_back(entry);
    }
}

// Tabs are stripped so the lines compare bare. Only an empty ROW element outlines to the single
// word 'ROW'. A ROW with a separate closing tag, or any other first element, leaves everything as
// it was. On a match, every attribute line, including those LoadFields added, is replaced by the
// row's attributes.
void TXMLRow::LoadRow(const std::string& text) {
    std::vector<std::string> lines = SplitLines(StripChars(XmlOutline(text), "\t"));
    if (lines.empty() || lines.front() != "ROW") return;
    FAttributes.assign(lines.begin() + 1, lines.end());
}

// Values go through GetValue, so any surrounding quotes are stripped and then written again.
// Attributes with an empty value are left out. Every attribute is followed by a space, so the
// element reads '<ROW Rowstate="4" ... " />'.
std::string TXMLRow::BuildRowElement() const {
    std::string attributes;
    for (const std::string& line : FAttributes) {
        const std::string name = NameOf(line);
        const std::string value = GetValue(name);
        if (!value.empty()) attributes += name + "=\"" + value + "\" ";
    }
    if (attributes.empty()) return {};
    return "<ROW Rowstate=\"4\" " + attributes + "/>";
}

// LoadFields runs first and GetText is read before LoadRow replaces the lines. This way the header
// lists every field, while the ROW element carries only the row's own attributes. The memo is
// appended unchanged after the rebuilt row.
std::string NewOrgPacketText(const std::string& memo) {
    if (memo.empty()) return memo;
    TXMLRow row;
    row.LoadFields(TextBetween(memo, "<FIELDS>", "</FIELDS>"));
    std::string text = "XML HEADERS\r\n" + row.GetText() + "\r\nXML DATA\r\n";
    row.LoadRow(TextBetween(memo, "<ROWDATA>", "</ROWDATA>"));
    text += row.BuildRowElement() + "\r\n" + memo + "\r\n";
    return text;
}

std::vector<std::string> CollectCaptions(const std::vector<CaptionedField>& fields) {
    std::vector<std::string> lines;
    for (const CaptionedField& f : fields) {
        char tag[16];
        // "%.2u" pads to at least two digits: tag 3 gives '03' and tag 12 gives '12'. Sixteen
        // bytes hold any unsigned int in decimal.
        std::snprintf(tag, sizeof tag, "%.2u", static_cast<unsigned>(f.tag));
        lines.push_back(std::string(tag) + "=" + f.caption);
    }
    // Sorting the lowercased 'tag=caption' lines orders them by tag text first. Two-digit tags 0
    // to 99 therefore come out in numeric order, while a three-digit tag sorts as text ('100'
    // before '11'). stable_sort keeps equal lines in input order.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::string& a, const std::string& b) { return LowerCase(a) < LowerCase(b); });
    // The tag text contains no '=', so cutting at the first '=' leaves the whole caption, even one
    // that itself contains '='.
    for (std::string& line : lines) line = TextAfter(line, "=");
    return lines;
}

std::string GroupCaptions(const std::vector<CaptionedField>& fields, const std::string& group,
                          const std::vector<std::string>& standardCaptions) {
    std::string out;
    for (const CaptionedField& f : fields) {
        // Skips fields of other groups, and tags with no standard caption (negative, or past the
        // end of the list).
        if (f.group != group || f.tag < 0 || static_cast<size_t>(f.tag) >= standardCaptions.size()) continue;
        out += standardCaptions[static_cast<size_t>(f.tag)] + "=" + f.caption + "\r\n";
    }
    return out;
}

}  // namespace qv
