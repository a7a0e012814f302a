// The XML error codes and their message texts, written once as an X-macro so
// the enum and the texts cannot drift. "%s" marks an argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mervo {

// X(code, enumerator, message)
#define MERVO_XML_ERRORS(X)                                                                       \
  X(0, XE_Custom, "%s")                                                                           \
  X(1, XE_FormatIndex, "The value passed in to formatIndex needs to be greater than zero.")       \
  X(2, XE_InvalidFormat, "Invalid format string.")                                                \
  X(3, XE_SystemError, "System error: %s.")                                                       \
  X(4, XE_MissingEquals, "Missing equals sign between attribute and attribute value.")            \
  X(5, XE_ExpectedToken, "Expected token %s found %s.")                                           \
  X(6, XE_UnexpectedToken, "Unexpected token %s.")                                                \
  X(7, XE_MissingQuote,                                                                           \
    "A string literal was expected, but no opening quote character was found.")                   \
  X(8, XE_CommentSyntax, "Incorrect syntax was used in a comment.")                               \
  X(9, XE_BadStartNameChar, "A name started with an invalid character.")                          \
  X(10, XE_BadNameChar, "A name contained an invalid character.")                                 \
  X(11, XE_BadCharInString, "The character \"<\" cannot be used in an attribute value.")          \
  X(12, XE_XmlDeclSyntax, "Invalid syntax for an xml declaration.")                               \
  X(13, XE_BadChar, "An invalid character was found in text content.")                            \
  X(14, XE_MissingWhitespace, "Required white space was missing.")                                \
  X(15, XE_ExpectingTagEnd, "The character \">\" was expected.")                                  \
  X(16, XE_BadCharInDTD, "Invalid character found in DTD.")                                       \
  X(17, XE_BadCharInDecl, "An invalid character was found inside a DTD declaration.")             \
  X(18, XE_MissingSemicolon, "A semi colon character was expected.")                              \
  X(19, XE_BadCharInEntRef, "An invalid character was found inside an entity reference.")         \
  X(20, XE_UnbalancedParen, "Unbalanced parentheses.")                                            \
  X(21, XE_ExpectingOpenBracket, "An opening \"[\" character was expected.")                      \
  X(22, XE_BadEndCondSect, "Invalid syntax in a conditional section.")                            \
  X(23, XE_InternalError, "Internal error: %s")                                                   \
  X(24, XE_UnexpectedWhitespace, "Whitespace is not allowed at this location.")                   \
  X(25, XE_IncompleteEncoding, "End of file reached in invalid state for current encoding.")      \
  X(26, XE_BadCharInMixedModel, "Mixed content model cannot contain this character.")             \
  X(27, XE_MissingStar, "Mixed content model must be defined as zero or more(\"*\").")            \
  X(28, XE_BadCharInModel, "Invalid character in content model.")                                 \
  X(29, XE_MissingParen, "Missing parenthesis.")                                                  \
  X(30, XE_BadCharInEnum, "Invalid character found in ATTLIST enumeration.")                      \
  X(31, XE_BadPIDecl, "Invalid syntax in processing instruction declaration.")                    \
  X(32, XE_MissingClosingQuote,                                                                   \
    "A single or double closing quote character (' or \") is missing.")                           \
  X(33, XE_MultipleColons, "Multiple colons are not allowed in a name.")                          \
  X(34, XE_BadDecimalDigit, "Invalid character for decimal digit.")                               \
  X(35, XE_BadHexDigit, "Invalid character for hexadecimal digit.")                               \
  X(36, XE_BadUnicode, "Invalid Unicode character value for this platform.")                      \
  X(37, XE_WhitespaceOrQuestionMark, "Expecting white space or \"?\".")                           \
  X(38, XE_Suspended, "The parser is suspended.")                                                 \
  X(39, XE_Stopped, "The parser is stopped.")                                                     \
  X(40, XE_UnexpectedEndTag, "End tag was not expected at this location.")                        \
  X(41, XE_UnclosedTags, "The following tags were not closed: %s.")                               \
  X(42, XE_DuplicateAttribute, "Duplicate attribute.")                                            \
  X(43, XE_MultipleRoots, "Only one top level element is allowed in an XML document.")            \
  X(44, XE_InvalidAtTopLevel, "Invalid character at the top level of the document.")              \
  X(45, XE_BadXmlDecl, "Invalid XML declaration.")                                                \
  X(46, XE_MissingRoot, "XML document must have a top level element.")                            \
  X(47, XE_UnexpectedEOF, "Unexpected end of file.")                                              \
  X(48, XE_BadPEDefInInternalSubset,                                                              \
    "Parameter entities cannot be used inside markup declarations in an internal subset.")        \
  X(49, XE_PENesting,                                                                             \
    "The replacement text for a parameter entity must be properly nested with parenthesized "     \
    "groups.")                                                                                    \
  X(50, XE_InvalidCDATAClose, "The literal string \"]]>\" is not allowed in element content.")    \
  X(51, XE_UnclosedPI, "Processing instruction was not closed.")                                  \
  X(52, XE_UnclosedStartTag, "Element was not closed.")                                           \
  X(53, XE_UnclosedEndTag, "End element was missing the character \">\".")                        \
  X(54, XE_UnclosedString, "A string literal was not closed.")                                    \
  X(55, XE_UnclosedComment, "A comment was not closed.")                                          \
  X(56, XE_UnclosedDecl, "A declaration was not closed.")                                         \
  X(57, XE_UnclosedMarkupDecl, "A markup declaration was not closed.")                            \
  X(58, XE_UnclosedCDATA, "A CDATA section was not closed.")                                      \
  X(59, XE_BadDeclName, "Declaration has an invalid name.")                                       \
  X(60, XE_BadExternalID, "External ID is invalid.")                                              \
  X(61, XE_BadElementInDTD, "An XML element is not allowed inside a DTD.")                        \
  X(62, XE_ReservedNamespace,                                                                     \
    "The namespace prefix is not allowed to start with the reserved string \"xml\".")             \
  X(63, XE_ExpectingVersion, "The version attribute is required at this location.")               \
  X(64, XE_ExpectingEncoding, "The encoding attribute is required at this location.")             \
  X(65, XE_ExpectingName, "At least one name is required at this location.")                      \
  X(66, XE_UnexpectedAttribute,                                                                   \
    "The specified attribute was not expected at this location. The attribute may be "            \
    "case-sensitive.")                                                                            \
  X(67, XE_EndTagMismatch, "End tag %s does not match the start tag %s.")                         \
  X(68, XE_InvalidEncoding, "System does not support the specified encoding.")                    \
  X(69, XE_InvalidSwitch, "Switch from current encoding to specified encoding not supported.")    \
  X(70, XE_ExpectingNData, "NDATA keyword is missing.")                                           \
  X(71, XE_InvalidModel, "Content model is invalid.")                                             \
  X(72, XE_InvalidType, "Invalid type defined in ATTLIST.")                                       \
  X(73, XE_InvalidXmlSpace,                                                                       \
    "XML space attribute has invalid value. Must specify \"default\" or \"preserve\".")           \
  X(74, XE_MultipleNames, "Multiple names found in attribute value when only one was expected.")  \
  X(75, XE_InvalidAttDef, "Invalid ATTDEF declaration. Expected #REQUIRED, #IMPLIED, or #FIXED.") \
  X(76, XE_ReservedXmlName, "The name \"xml\" is reserved and must be lowercase.")                \
  X(77, XE_CondSectInSubset, "Conditional sections are not allowed in an internal subset.")       \
  X(78, XE_CDATAInDTD, "CDATA is not allowed in a DTD.")                                          \
  X(79, XE_BadStandalone, "The standalone attribute must have the value \"yes\" or \"no\".")      \
  X(80, XE_StandaloneInEntity, "The standalone attribute cannot be used in external entities.")   \
  X(81, XE_DoctypeInDTD, "Cannot have a DOCTYPE declaration in a DTD.")                           \
  X(82, XE_UndefinedEntity, "Reference to an undefined entity.")                                  \
  X(83, XE_BadNameCharInEntity, "Entity reference is resolved to an invalid name character.")     \
  X(84, XE_DoctypeOutsideProlog, "Cannot have a DOCTYPE declaration outside of a prolog.")        \
  X(85, XE_InvalidVersion, "Invalid version number.")                                             \
  X(86, XE_DTDOutsideDTD, "Cannot have a DTD declaration outside of a DTD.")                      \
  X(87, XE_MultipleDoctypes, "Cannot have multiple DOCTYPE declarations.")                        \
  X(88, XE_ResourceError, "Error processing resource %s.")                                        \
  X(89, XE_InvalidNodeType, "This operation can not be performed with a Node of type %s.")        \
  X(90, XE_WrongDocument,                                                                         \
    "NewChild was created from a different document than the one that created this node.")        \
  X(91, XE_FileOpen, "Error opening input file: '%s'.")                                           \
  X(92, XE_UndefinedEntityName, "Reference to undefined entity %s.")                              \
  X(93, XE_InfiniteEntityLoop, "Entity %s contains an infinite entity reference loop.")           \
  X(94, XE_NDataInPE, "Cannot use the NDATA keyword in a parameter entity declaration.")          \
  X(95, XE_ParsedEntityInAttr,                                                                    \
    "Cannot use a general parsed entity '%s' as the value for attribute '%s'.")                   \
  X(96, XE_UnparsedEntityRef, "Cannot use unparsed entity %s in an entity reference.")            \
  X(97, XE_ExternalEntityInAttr,                                                                  \
    "Cannot reference an external general parsed entity %s in an attribute value.")               \
  X(98, XE_StoppedByUser, "XML parser stopped by user.")                                          \
  X(99, XE_EntityParseError, "Error while parsing entity %s. %s.")                                \
  X(100, XE_PEBeforeUse, "Parameter entity must be defined before it is used.")                   \
  X(101, XE_DuplicateMixedName,                                                                   \
    "The same name must not appear more than once in a single mixed-content declaration: %s.")    \
  X(102, XE_ColonInName,                                                                          \
    "Entity, EntityRef, PI, Notation names, or NMToken cannot contain a colon.")                  \
  X(103, XE_UndeclaredElement, "The element %s is used but not declared in the DTD/Schema.")      \
  X(104, XE_UndefinedID,                                                                          \
    "The attribute %s references the ID %s, which is not defined anywhere in the document.")      \
  X(105, XE_BadDefaultValue, "Error in the default attribute value defined in DTD/Schema.")       \
  X(106, XE_RedeclaredNamespace, "Reserved namespace \"%s\" cannot be redeclared.")               \
  X(107, XE_ElementNotEmpty, "Element cannot be empty according to the DTD/Schema.")              \
  X(108, XE_ContentIncomplete, "Element content is incomplete according to the DTD/Schema.")      \
  X(109, XE_RootNameMismatch,                                                                     \
    "The name of the top-most element must match the name of the DOCTYPE declaration.")           \
  X(110, XE_ContentInvalid, "Element content is invalid according to the DTD/Schema.")            \
  X(111, XE_UndeclaredAttribute,                                                                  \
    "The attribute %s on this element is not defined in the DTD/Schema.")                         \
  X(112, XE_FixedMismatch,                                                                        \
    "Attribute %s has a value which does not match the fixed value defined in the DTD/Schema.")   \
  X(113, XE_InvalidAttrValue, "Attribute %s has an invalid value according to the DTD/Schema.")   \
  X(114, XE_TextNotAllowed, "Text is not allowed in this element according to the DTD/Schema.")   \
  X(115, XE_MultipleFixed,                                                                        \
    "An attribute declaration cannot contain multiple fixed values: \"%s\".")                     \
  X(116, XE_NotationRedeclared, "The notation %s is already declared.")                           \
  X(117, XE_ElementRedeclared, "The element %s is already declared.")                             \
  X(118, XE_UndeclaredElementRef, "Reference to undeclared element: %s.")                         \
  X(119, XE_UndeclaredPrefix, "Reference to undeclared namespace prefix: %s.")                    \
  X(120, XE_MustBeFixed, "Attribute %s must be a #FIXED attribute.")                              \
  X(121, XE_UnknownError, "Unknown error: %s.")                                                   \
  X(122, XE_RequiredAttribute, "Required attribute %s is missing.")                               \
  X(123, XE_UndefinedNotation, "Declaration %s contains a reference to undefined notation %s.")   \
  X(124, XE_MultipleIDs, "Cannot define multiple ID attributes on the same element.")             \
  X(125, XE_IDDefault,                                                                            \
    "An attribute of type ID must have a declared default of #IMPLIED or #REQUIRED.")             \
  X(126, XE_InvalidLanguageID, "The language ID %s is invalid.")                                  \
  X(127, XE_InvalidPublicID, "The public ID %s is invalid.")                                      \
  X(128, XE_Expecting, "Expecting: %s.")                                                          \
  X(129, XE_EmptyNamespaceURI, "Only a default namespace can have an empty URI.")                 \
  X(130, XE_LoadFailed, "Could not load %s.")                                                     \
  X(131, XE_CannotSaveChar, "Unable to save character to %s encoding.")

// The enumerators take their values from the first column of MERVO_XML_ERRORS, so each code equals
// its row's position in the message table, 0 through 131. The underlying type int lets a code pass
// as a plain int to XMLErrorMessage and FormatXMLError. A new error needs a new row in the macro
// and a matching rise of kXMLErrorCount, which is written by hand and not derived from the table.
enum TXMLErrorCode : int {
// Expands each X(code, name, text) row into "name = code," and ignores the message text. For
// example, X(5, XE_ExpectedToken, ...) becomes XE_ExpectedToken = 5. The comma after the last row
// is allowed in an enum body.
#define MERVO_XML_ERROR_ENUM(code, name, text) name = code,
  // Feeds the table through the local macro. The macro is undefined right after, so its name does
  // not reach files that include this header.
  MERVO_XML_ERRORS(MERVO_XML_ERROR_ENUM)
#undef MERVO_XML_ERROR_ENUM
};

// Number of entries in the message table (codes 0 .. kXMLErrorCount - 1).
inline constexpr int kXMLErrorCount = 132;

// The raw message of code, with its "%s" marks; empty for a code outside the table.
std::string_view XMLErrorMessage(int code);

// The message of code with each "%s" replaced, in order, by the next argument
// (UTF-8); a missing argument leaves an empty text. A code outside the table
// gives "Unknown error: <code>.".
std::string FormatXMLError(int code, const std::vector<std::string>& args = {});

}  // namespace mervo
