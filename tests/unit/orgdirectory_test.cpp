/*
 * Tests how XML is turned into an indented outline, how a TXMLRow keeps name="value" lines, and
 * how the organisation packet and field captions are built from them. XmlOutline puts each tag and
 * each run of text on its own line ending in CR LF, with one TAB more for each level of nesting.
 * An empty element's attributes each get a line of their own. TXMLRow takes its lines from
 * SetText, LoadFields or LoadRow, and writes them back with GetText or as one ROW element with
 * BuildRowElement. NewOrgPacketText and the caption helpers sit on top of these.
 */
#include "admin/OrgDirectory.h"

#include <gtest/gtest.h>

#include "support/TextHelpers.h"

namespace qv {
namespace {

// One table case: name becomes the test's suffix, xml is the input, and outline is the exact
// expected text, CR LF and TABs included.
struct OutlineCase {
    const char* name;
    std::string xml;
    std::string outline;
};

class XmlOutlineTest : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(XmlOutlineTest, GivesTheOutline) { EXPECT_EQ(XmlOutline(GetParam().xml), GetParam().outline); }

// The last argument names each instance after OutlineCase::name, so each name must be unique and
// made only of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlOutlineTest,
    ::testing::Values(
        OutlineCase{"NoTag", "plain text without tags", ""},
        OutlineCase{"Empty", "", ""},
        // An element A holding one empty element B with two attributes.
        OutlineCase{"EmptyChild", "<A><B x=\"1\" y=\"2\"/></A>", "A\r\n\tB\r\n\t\tx=\"1\"\r\n\t\ty=\"2\"\r\n"},
        // A blank before "/>" leaves a line of only TABs after the last attribute.
        OutlineCase{"BlankBeforeSlash", "<A><B x=\"1\" y=\"2\" /></A>",
                    "A\r\n\tB\r\n\t\tx=\"1\"\r\n\t\ty=\"2\"\r\n\t\t\r\n"},
        // A non-empty element keeps its attributes on its own line.
        OutlineCase{"AttributesStay", "<A k=\"v w\" n=\"2\"><B/></A>", "A k=\"v w\" n=\"2\"\r\n\tB/\r\n\t\t\r\n"},
        // Spaces inside a value survive; one right after a closing quote starts a new line.
        OutlineCase{"SpacesInValues", "<R><ROW a=\"x y z\" b=\"q\"/></R>", "R\r\n\tROW\r\n\t\ta=\"x y z\"\r\n\t\tb=\"q\"\r\n"},
        OutlineCase{"TextBetweenTags", "<A>hello<B>world</B></A>", "A\r\n\thello\r\n\tB\r\n\t\tworld\r\n"},
        OutlineCase{"DeclarationAndLineBreaks", "<?xml version=\"1.0\"?>  <A>\r\n\t<B>\r\n</B>\n</A>", "A\r\n\tB\r\n"},
        OutlineCase{"TextAfterLastTagDropped", "<A/>tail", "A/\r\n\t\r\n"},
        // ">" in a value ends the tag: the rest of the value reads as text.
        OutlineCase{"GreaterThanInValue", "<A><B v=\"a>b\"/></A>", "A\r\n\tB v=\"a\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// For unbalanced or stray brackets the only rule checked is no failure: the result is empty or
// ends in CR LF. An unclosed "<A" still gives the line "A".
TEST(XmlOutline, UnbalancedTagsNeverFail) {
    for (const std::string xml : {"</A></B></C>", "<A><B><C>", "<<<>>>", "<A", "a>b<c>", "<", ">"}) {
        SCOPED_TRACE(xml);
        const std::string outline = XmlOutline(xml);
        EXPECT_TRUE(outline.empty() || EndsWith(outline, "\r\n"));
    }
    EXPECT_EQ(XmlOutline("<A"), "A\r\n");
}

// When a name appears twice, the first line wins: both "NAME" and "name" give Clinic, not Second.
// Only one outer pair of quotes is removed, so ""x"" gives "x". An unquoted value comes back as it
// is. A lone quote, a missing name and a line without "=" all give "". Lookups leave the text
// unchanged.
TEST(TXMLRow, ValuesAreLookedUpWithoutCaseAndLoseOnePairOfQuotes) {
    TXMLRow row;
    row.SetText("Name=\"Clinic\"\r\nname=\"Second\"\r\nId=\"\"x\"\"\r\nBare=plain\r\nOne=\"\r\nnoequals\r\n");
    struct {
        const char* name;
        const char* value;
    } cases[] = {{"NAME", "Clinic"}, {"name", "Clinic"}, {"Id", "\"x\""}, {"bare", "plain"},
                 {"One", ""},        {"Missing", ""},    {"noequals", ""}};
    for (const auto& c : cases) EXPECT_EQ(row.GetValue(c.name), c.value) << c.name;
    EXPECT_EQ(row.GetText(), "Name=\"Clinic\"\r\nname=\"Second\"\r\nId=\"\"x\"\"\r\nBare=plain\r\nOne=\"\r\nnoequals\r\n");
}

// Each FIELD's attrname adds a name="" line unless the name is already there, ignoring case, so
// fax and FAX give one line. A value already held stays. The bare "Id=" is written back as Id="".
// WIDTH and other attributes, and elements other than FIELD, add nothing.
TEST(TXMLRow, LoadFieldsRegistersEachFieldOnceAndKeepsValues) {
    TXMLRow row;
    row.SetText("Name=\"Kept\"\r\nId=\r\n");
    row.LoadFields("<FIELD attrname=\"Name\" fieldtype=\"string\"/><FIELD attrname=\"Id\" fieldtype=\"string\"/>"
                   "<FIELD attrname=\"fax\" WIDTH=\"15\"/><FIELD attrname=\"FAX\"/><OTHER x=\"1\"/>");
    EXPECT_EQ(row.GetText(), "Name=\"Kept\"\r\nId=\"\"\r\nfax=\"\"\r\n");
}

// Only a leading ROW element is read, and only the first one, so Name keeps "A B" rather than
// "second". After the load, RowState is the first attribute even though Name was the only line
// before.
TEST(TXMLRow, LoadRowTakesTheFirstRowOnly) {
    TXMLRow row;
    row.SetText("Name=\"\"\r\n");
    row.LoadRow("<ITEM a=\"1\"/>");
    EXPECT_EQ(row.GetText(), "Name=\"\"\r\n") << "a first element other than ROW is ignored";
    row.LoadRow("<ROW RowState=\"4\" Name=\"A B\"/><ROW Name=\"second\"/>");
    EXPECT_EQ(row.GetValue("Name"), "A B");
    EXPECT_EQ(row.GetValue("RowState"), "4");
    EXPECT_EQ(row.Attributes().front(), "RowState=\"4\"");
}

// An empty row, or one whose values are all "", gives no element at all. Otherwise a fixed
// Rowstate="4" comes first. Each non-empty pair follows in text order, so RowState appears twice
// and fax is left out. Values are written as stored, with & and < unescaped.
TEST(TXMLRow, BuildRowElementWritesNonEmptyValuesAfterItsOwnRowstate) {
    TXMLRow row;
    EXPECT_EQ(row.BuildRowElement(), "");
    row.SetText("Name=\"\"\r\nId=\"\"\r\n");
    EXPECT_EQ(row.BuildRowElement(), "") << "fields of two quotes only are left out";
    row.SetText("RowState=\"4\"\r\nName=\"A&B <x>\"\r\nfax=\"\"\r\nId=\"me@example.org\"\r\n");
    EXPECT_EQ(row.BuildRowElement(), "<ROW Rowstate=\"4\" RowState=\"4\" Name=\"A&B <x>\" Id=\"me@example.org\" />");
}

TEST(TXMLRow, DefaultPacketRowIsRebuiltInPacketOrder) {
    const std::string packet = DefaultOrgPacket();
    TXMLRow row;
    row.LoadRow(TextBetween(packet, "<ROWDATA>", "</ROWDATA>"));
    const std::string element = row.BuildRowElement();
    ASSERT_TRUE(StartsWith(element, "<ROW Rowstate=\"4\" RowState=\"4\" Name=\"")) << element;
    // Each search starts at the previous match, so a name found only earlier in the element counts
    // as missing and the order is checked.
    size_t at = 0;
    for (const char* name : {" Name=\"", " Address=\"", " PostCode=\"", " Locality=\"", " Id=\""}) {
        const size_t found = element.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << " missing or out of order in " << element;
        at = found;
    }
    // The default row carries an Id holding "@" and a four-character PostCode.
    EXPECT_TRUE(Contains(row.GetValue("Id"), "@"));
    EXPECT_EQ(row.GetValue("PostCode").size(), 4u);
}

TEST(DefaultOrgPacket, IsOneLineWithTheFieldsInOrder) {
    const std::string packet = DefaultOrgPacket();
    // The packet has no CR, LF or TAB at all.
    EXPECT_EQ(packet.find_first_of("\r\n\t"), std::string::npos);
    EXPECT_TRUE(StartsWith(packet, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>  <DATAPACKET Version=\"2.0\">"));
    EXPECT_TRUE(Contains(packet, "</FIELDS><PARAMS CHANGE_LOG=\"1 0 4\"/></METADATA><ROWDATA><ROW RowState=\"4\" "));
    TXMLRow fields;
    fields.LoadFields(TextBetween(packet, "<FIELDS>", "</FIELDS>"));
    // The field list yields eleven names in packet order, each with an empty value.
    EXPECT_EQ(fields.GetText(),
              "Name=\"\"\r\nAddress=\"\"\r\nPostCode=\"\"\r\nLocality=\"\"\r\nId=\"\"\r\ncustom1=\"\"\r\n"
              "custom2=\"\"\r\ncustom3=\"\"\r\nURI=\"\"\r\nphone=\"\"\r\nfax=\"\"\r\n");
    EXPECT_TRUE(Contains(packet, "<FIELD attrname=\"Id\" fieldtype=\"string\" required=\"true\" WIDTH=\"80\"/>"));
    EXPECT_TRUE(Contains(packet, "<FIELD attrname=\"URI\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\"/>"));
}

// Empty input gives empty output. Otherwise the text is "XML HEADERS", the field lines with empty
// values, a blank line, "XML DATA", the rebuilt ROW element, and the input as it was, each ending
// in CR LF. The row drops fax because its value is "".
TEST(NewOrgPacket, ShowsFieldsRowAndThePacketAsItWas) {
    EXPECT_EQ(NewOrgPacketText(""), "");
    const std::string memo =
        "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"Name\"/><FIELD attrname=\"fax\"/></FIELDS></METADATA>"
        "<ROWDATA><ROW RowState=\"4\" Name=\"Clinic\" fax=\"\"/></ROWDATA></DATAPACKET>";
    EXPECT_EQ(NewOrgPacketText(memo), "XML HEADERS\r\nName=\"\"\r\nfax=\"\"\r\n\r\nXML DATA\r\n"
                                      "<ROW Rowstate=\"4\" RowState=\"4\" Name=\"Clinic\" />\r\n" +
                                          memo + "\r\n");
    // Without a ROWDATA section the field list stays, and its empty values make no row.
    const std::string noRows = "<FIELDS><FIELD attrname=\"Name\"/></FIELDS>";
    EXPECT_EQ(NewOrgPacketText(noRows), "XML HEADERS\r\nName=\"\"\r\n\r\nXML DATA\r\n\r\n" + noRows + "\r\n");
    // Text without any tag gives empty sections.
    EXPECT_EQ(NewOrgPacketText("no xml here"), "XML HEADERS\r\n\r\nXML DATA\r\n\r\nno xml here\r\n");
}

// Captions come back ordered by the number in each field (0, 1, 2, 9, 10, 14), not by input order,
// and one caption per field.
TEST(Captions, StandardCaptionsFollowTheTags) {
    const std::vector<CaptionedField> fields = {
        {2, "Suburb/Town", "Org"}, {0, "Organisation Name", "Org"}, {10, "Surname/Name", "Ent"},
        {1, "Address", "Org"},     {14, "Organisation", "Ent"},     {9, "Custom Field 3", "Org"}};
    const std::vector<std::string> standard = CollectCaptions(fields);
    ASSERT_EQ(standard.size(), fields.size());
    EXPECT_EQ(standard, (std::vector<std::string>{"Organisation Name", "Address", "Suburb/Town", "Custom Field 3",
                                                  "Surname/Name", "Organisation"}));
}

// Only fields of the named group give lines, pairing standard[number] with the field's own
// caption. Number 5 lies past the three standard captions and is dropped, and the "Other" group's
// field is skipped.
TEST(Captions, GroupCaptionsPairStandardAndCurrentForTheGroup) {
    const std::vector<std::string> standard = {"Organisation Name", "Address", "Suburb/Town"};
    std::vector<CaptionedField> fields = {{0, "Practice", "Org"}, {1, "Address", "Org"}, {2, "Town", "Other"},
                                          {5, "Beyond the table", "Org"}};
    EXPECT_EQ(GroupCaptions(fields, "Org", standard), "Organisation Name=Practice\r\nAddress=Address\r\n");
    EXPECT_EQ(GroupCaptions(fields, "None", standard), "");
}

}  // namespace
}  // namespace qv
