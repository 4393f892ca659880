#pragma once
// The root of every error the core throws. Each module derives one class named
// after its error enum; the class carries a `kind` and the finished message.

#include <exception>
#include <string>
#include <utility>

namespace vornakel {

class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Base for module errors: `Kind` is the module's error enum.
template <class Kind>
class KindError : public Error {
public:
    KindError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

}  // namespace vornakel
