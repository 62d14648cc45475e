// Every structure of the codec lists each of its members in fields(), the one description that
// encoding, decoding and printing follow: a member added to a struct but not to its list would
// silently never travel. The members are counted by the compiler (aggregate initialisation),
// the listed fields by calling fields(), for every service message and each structure reachable
// from one, plus the ExtensionObject bodies.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>

#include "opcua/messages.hpp"

namespace opcua {
namespace {

// Converts to any member type, so that T{AnyMember{}, ...} compiles for up to as many
// initialisers as T has members.
struct AnyMember {
    template <class T>
    operator T() const;  // NOLINT: only named in unevaluated aggregate initialisation
};

template <class T, class... Members>
consteval std::size_t member_count() {
    if constexpr (requires { T{Members{}..., AnyMember{}}; })
        return member_count<T, Members..., AnyMember>();
    else
        return sizeof...(Members);
}

// The responses that only name a shared base are counted through that base.
template <class T>
consteval std::size_t own_or_base_member_count() {
    if constexpr (requires { T::binary_encoding_id; }) {
        using Base = StatusResultsResponse<T::binary_encoding_id>;
        if constexpr (std::is_base_of_v<Base, T>)
            return member_count<Base>();
    }
    return member_count<T>();
}

template <class T>
struct VectorOf {
    using type = void;
};
template <class T>
struct VectorOf<std::vector<T>> {
    using type = T;
};

struct FieldsCheck {
    std::set<std::string> checked;
    std::vector<std::string> mismatches;

    template <class T>
    void check() {
        if (!checked.insert(std::string(T::type_name)).second)
            return;
        T value{};
        Counter counter{*this};
        fields(counter, value);
        constexpr auto members = own_or_base_member_count<T>();
        if (counter.count != members) {
            mismatches.push_back(std::string(T::type_name) + ": " + std::to_string(members) +
                                 " members, " + std::to_string(counter.count) + " fields");
        }
    }

    template <class... T>
    void check_all(TypeList<T...>) {
        (check<T>(), ...);
    }

    struct Counter {
        FieldsCheck& owner;
        std::size_t count = 0;
        template <class F>
        void operator()(std::string_view, F&) {
            ++count;
            using Element = typename VectorOf<F>::type;
            if constexpr (Described<F>)
                owner.check<F>();
            else if constexpr (Described<Element>)
                owner.check<Element>();
        }
    };
};

TEST(MessageFields, EveryMemberOfEveryStructureIsListed) {
    FieldsCheck check;
    check.check_all(ServiceMessages{});
    check.check_all(TypeList<AnonymousIdentityToken, UserNameIdentityToken, DataChangeFilter,
                             DataChangeNotification, StatusChangeNotification, ServerStatusDataType,
                             BuildInfo>{});
    EXPECT_EQ(check.mismatches, std::vector<std::string>{});
    EXPECT_GE(check.checked.size(), 80u);
}

}  // namespace
}  // namespace opcua
