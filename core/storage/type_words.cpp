/*
 * Maps a DataType to its lower-case display word through one switch, without allocating.
 */
#include "core/storage/type_words.hpp"

namespace vornakel {

std::string_view value_type_word(DataType t) noexcept {
    switch (t) {
        case DataType::Bool: return "boolean";
        case DataType::Char:
        case DataType::UChar: return "uchar";
        case DataType::Short: return "short";
        case DataType::UShort: return "ushort";
        case DataType::Int: return "int";
        case DataType::UInt: return "uint";
        case DataType::Float: return "float";
        case DataType::Double: return "double";
        case DataType::Complex: return "complex";
        case DataType::DComplex: return "dcomplex";
        case DataType::String: return "string";
        case DataType::Record: return "record";
        case DataType::Int64: return "int64";
        // Array types end up here too: ArrayInt gives "unknown", so the element type has to be
        // passed, as ColumnDesc::data_type holds it.
        default: return "unknown";
    }
}

}  // namespace vornakel
