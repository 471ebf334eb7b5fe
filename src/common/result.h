#pragma once

#include <QtGlobal>

#include <utility>
#include <variant>

namespace LNT {

/// A value or an error. Functions that can fail without it being exceptional
/// return this instead of throwing; the caller tests it like a bool.
template <typename T, typename Error>
class Result
{
public:
    Result(T value) : _storage(std::in_place_index<0>, std::move(value)) { }
    // The error constructor is disabled when value and error could be confused.
    template <typename E = Error, typename = std::enable_if_t<!std::is_same<std::decay_t<E>, T>::value>>
    Result(Error error) : _storage(std::in_place_index<1>, std::move(error)) { }

    explicit operator bool() const { return _storage.index() == 0; }
    bool isValid() const { return _storage.index() == 0; }

    const T &operator*() const & { return get(); }
    T operator*() && { return std::move(std::get<0>(_storage)); }
    const T *operator->() const { return &get(); }

    const T &get() const
    {
        Q_ASSERT(isValid());
        return std::get<0>(_storage);
    }

    const Error &error() const &
    {
        Q_ASSERT(!isValid());
        return std::get<1>(_storage);
    }
    Error error() &&
    {
        Q_ASSERT(!isValid());
        return std::move(std::get<1>(_storage));
    }

private:
    std::variant<T, Error> _storage;
};

namespace Detail {
    struct NoResultData { };
}

/// A value or nothing: "nothing" means no answer could be given.
template <typename T>
class Optional : public Result<T, Detail::NoResultData>
{
public:
    using Result<T, Detail::NoResultData>::Result;
    Optional() : Result<T, Detail::NoResultData>(Detail::NoResultData{}) { }
};

} // namespace LNT
