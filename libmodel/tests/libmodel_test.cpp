/*
 * Checks the model look-up functions and both exported tables against a table of expected answers,
 * including unknown, null, empty and wrongly cased names. Two helpers walk the exported tables the
 * way their readers must, stopping at the null-model row, and give nullopt when a model has no
 * row. Further tests check that both tables end with their null row and that every port list is
 * terminated and belongs to a known model.
 */
#include "libmodel.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace {

// One row of expectations; nullopt kind and an empty port list mean the model should have no row
// in that table.
struct ModelCase {
    const char* model;
    const char* label_mac_path;
    int vantra;
    int sim;
    int sim_count;
    std::optional<int32_t> kind;
    std::vector<std::string> ports;
};

const ModelCase kCases[] = {
    {"ORSO-RX5", "/tmp/sysinfo/label_mac", 1, 0, 0, 1, {"wan", "lan1", "lan2", "lan3", "lan4"}},
    {"ORSO-LX2", "/etc/orso/label_mac", 1, 1, 2, 2, {"wan", "lan"}},
    {"ORSO-BX1", "/tmp/sysinfo/label_mac", 0, 0, 0, std::nullopt, {}},
    {"unknown-board", nullptr, 0, 0, -1, std::nullopt, {}},
    // Look-ups compare whole names, case included.
    {"orso-rx5", nullptr, 0, 0, -1, std::nullopt, {}},
    {"ORSO-RX", nullptr, 0, 0, -1, std::nullopt, {}},
    {"", nullptr, 0, 0, -1, std::nullopt, {}},
};

std::optional<int32_t> kind_of(const std::string& model) {
    for (const model_interface_mapping_t* row = model_interface_mapping; row->model; ++row) {
        if (model == row->model) return row->kind;
    }
    return std::nullopt;
}

// Collects names up to the first null entry or LIBMODEL_MAX_PORTS; a matching row whose first
// entry is null still gives an empty vector, not nullopt.
std::optional<std::vector<std::string>> ports_of(const std::string& model) {
    for (const port_mapping_t* row = port_mapping; row->model; ++row) {
        if (model != row->model) continue;
        std::vector<std::string> names;
        for (int i = 0; i < LIBMODEL_MAX_PORTS && row->ports[i]; ++i)
            names.emplace_back(row->ports[i]);
        return names;
    }
    return std::nullopt;
}

class ModelTest : public testing::TestWithParam<ModelCase> {};

TEST_P(ModelTest, AnswersLookups) {
    const ModelCase& c = GetParam();
    if (c.label_mac_path) {
        ASSERT_NE(get_label_mac_port(c.model), nullptr);
        EXPECT_STREQ(get_label_mac_port(c.model), c.label_mac_path);
    } else {
        EXPECT_EQ(get_label_mac_port(c.model), nullptr);
    }
    EXPECT_EQ(is_vantra_compatible(c.model), c.vantra);
    EXPECT_EQ(has_sim(c.model), c.sim);
    EXPECT_EQ(get_sim_count_for_model(c.model), c.sim_count);
    EXPECT_EQ(kind_of(c.model), c.kind);
    // An empty expected list stands for no row at all, so a model with a row but no ports would
    // fail here.
    if (c.ports.empty()) {
        EXPECT_FALSE(ports_of(c.model).has_value());
    } else {
        EXPECT_EQ(ports_of(c.model), c.ports);
    }
}

// Test names are the index plus the model with non-alphanumerics turned to '_': "ORSO-RX5" at
// index 0 becomes "0_ORSO_RX5", and the empty name becomes "6_".
INSTANTIATE_TEST_SUITE_P(Models, ModelTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ModelCase>& tp) {
                             std::string name = std::to_string(tp.index) + "_";
                             for (const char* p = tp.param.model; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST(ModelTest, NullModelIsUnknown) {
    EXPECT_EQ(get_label_mac_port(nullptr), nullptr);
    EXPECT_EQ(is_vantra_compatible(nullptr), 0);
    EXPECT_EQ(has_sim(nullptr), 0);
    EXPECT_LT(get_sim_count_for_model(nullptr), 0);
}

// Readers walk the tables until the null row; a missing end row would run them off the array.
TEST(ModelTablesTest, EndWithNullRows) {
    size_t kinds = 0;
    while (model_interface_mapping[kinds].model) ++kinds;
    // Two models have port-report kinds; the end row's kind must be 0 as well.
    EXPECT_EQ(kinds, 2u);
    EXPECT_EQ(model_interface_mapping[kinds].kind, 0);

    size_t rows = 0;
    while (port_mapping[rows].model) ++rows;
    EXPECT_EQ(rows, 2u);
    for (const char* port : port_mapping[rows].ports) EXPECT_EQ(port, nullptr);
}

// A list shorter than LIBMODEL_MAX_PORTS must be ended by a null entry, not by a stray name.
TEST(ModelTablesTest, ShortPortListsEndWithNull) {
    for (const port_mapping_t* row = port_mapping; row->model; ++row) {
        int n = 0;
        while (n < LIBMODEL_MAX_PORTS && row->ports[n]) ++n;
        // An empty list would pass the termination check below, so each row must name at least one
        // port.
        ASSERT_GT(n, 0) << row->model;
        for (int i = n; i < LIBMODEL_MAX_PORTS; ++i)
            EXPECT_EQ(row->ports[i], nullptr) << row->model;
        // Every model with a port list has a port-report kind and is a known model.
        EXPECT_TRUE(kind_of(row->model).has_value()) << row->model;
        EXPECT_NE(get_label_mac_port(row->model), nullptr) << row->model;
    }
}

}  // namespace
