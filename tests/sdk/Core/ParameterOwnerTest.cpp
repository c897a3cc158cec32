/*
 * Tests parameters that register with an owner, and what they write to and read from Properties.
 * RecordingOwner logs the registration each owned parameter makes when it is constructed and the
 * unregistration it makes when it is destroyed, unless detachOwner was called first. Owned
 * parameters write a "default" attribute first, then "type", then their other attributes in the
 * order they were set. Further tests cover falling back to deprecated names with a warning,
 * std::optional<double> stored as possibly empty text, change callbacks that fire only on real
 * changes, and values read from other threads that are never torn.
 */
#include <velquari/Core/Parameter.h>

#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

using namespace Velquari;

namespace
{
	using Attributes = std::vector<std::pair<std::string, std::string>>;

	// registered holds the parameters currently registered, in registration order. unregistered
	// logs every unregister call, including repeated ones.
	class RecordingOwner : public ParameterOwner
	{
	public:
		void registerParameter(ParameterBase* p) override { registered.push_back(p); }
		void unregisterParameter(ParameterBase* p) override
		{
			registered.erase(std::remove(registered.begin(), registered.end(), p), registered.end());
			unregistered.push_back(p);
		}
		std::vector<ParameterBase*> registered;
		std::vector<ParameterBase*> unregistered;
	};

	// The fixed underlying values are what the configuration writes as text, for example "2" for
	// Tukey.
	enum class Beamformer : std::int32_t
	{
		Unweighted = 0,
		Hamming = 1,
		Tukey = 2
	};
}

TEST(ParameterOwner, ParametersRegisterInOrderAndUnregisterOnDestruction)
{
	RecordingOwner owner;
	{
		Parameter<double> a("a", 1.0, &owner);
		Parameter<bool> b("b", true, &owner);
		// Without an owner, nothing is registered.
		Parameter<int> loose("loose", 3);
		EXPECT_EQ(owner.registered, (std::vector<ParameterBase*>{&a, &b}));
		EXPECT_EQ(a.owner(), &owner);
		EXPECT_EQ(loose.owner(), nullptr);
	}
	EXPECT_TRUE(owner.registered.empty());
	// Both owned parameters unregistered in their destructors, and the unowned one made no call.
	EXPECT_EQ(owner.unregistered.size(), 2u);

	// A detached parameter no longer calls its owner.
	auto detached = std::make_unique<Parameter<int>>("d", 0, &owner);
	detached->detachOwner();
	owner.unregistered.clear();
	detached.reset();
	// After detachOwner, the destructor makes no unregister call.
	EXPECT_TRUE(owner.unregistered.empty());
}

TEST(ParameterOwner, OwnedParametersWriteDefaultTypeThenAttributes)
{
	RecordingOwner owner;
	Parameter<double> fNumber("fNumber", 1.0, &owner);
	fNumber.setAttribute("min", "0.1");
	fNumber.setAttribute("max", "4");
	fNumber.setAttribute("step", "0.1");
	// The value changes but the default stays 1.0, which is why "default" is written as "1".
	fNumber = 2.5;

	Parameter<Beamformer> type("beamformerType", Beamformer::Unweighted, &owner);
	type.setType(8);
	type.setAttribute("values", "Unweighted Das, Hamming Das, Tukey Das");
	type = Beamformer::Tukey;

	// Without an owner, no default is written, but the type set with setType still is.
	Parameter<double> loose("loose", 1.0);  // not owned: no default written
	loose.setType(3);

	Properties p;
	for (const ParameterBase* parameter : std::initializer_list<const ParameterBase*>{&fNumber, &type, &loose})
		parameter->configuration(&p);
	EXPECT_EQ(*p.paramText("fNumber"), "2.5");
	EXPECT_EQ(p.paramAttributes("fNumber"), (Attributes{{"default", "1"}, {"min", "0.1"}, {"max", "4"}, {"step", "0.1"}}));
	EXPECT_EQ(*p.paramText("beamformerType"), "2");
	EXPECT_EQ(p.paramAttributes("beamformerType"),
	          (Attributes{{"default", "0"}, {"type", "8"}, {"values", "Unweighted Das, Hamming Das, Tukey Das"}}));
	EXPECT_EQ(p.paramAttributes("loose"), (Attributes{{"type", "3"}}));

	// Through XML and back into fresh parameters.
	auto back = Properties::fromXml(p.toXml());
	ASSERT_NE(back, nullptr);
	// The fresh parameters take their values from the XML, while their defaults remain the
	// constructor's.
	Parameter<double> fNumber2("fNumber", 1.0, &owner);
	Parameter<Beamformer> type2("beamformerType", Beamformer::Unweighted, &owner);
	fNumber2.configure(back.get());
	type2.configure(back.get());
	EXPECT_EQ(fNumber2.value(), 2.5);
	EXPECT_EQ(type2.value(), Beamformer::Tukey);
	EXPECT_EQ(type2.defaultValue(), Beamformer::Unweighted);
}

TEST(ParameterOwner, DeprecatedNamesAreReadWithAWarning)
{
	const std::string fromFnumber = "Using deprecated parameter name 'fnumber'. Please use: 'fNumber' instead.";
	const std::string fromF_number = "Using deprecated parameter name 'f_number'. Please use: 'fNumber' instead.";
	struct Case
	{
		const char* what;
		std::vector<std::pair<std::string, std::string>> keys;
		double expected;
		std::string warning;  // empty: nothing logged
	};
	// Lookup order: the current name first. If it is missing or unreadable, the deprecated names
	// are tried in the order addDeprecatedName added them, not the order in props. The first
	// readable one wins and logs one warning. If none is readable, the value is kept.
	const Case cases[] = {
	    {"current name only", {{"fNumber", "2"}}, 2.0, ""},
	    {"old name only", {{"fnumber", "3"}}, 3.0, fromFnumber},
	    {"current name wins", {{"fnumber", "3"}, {"fNumber", "2"}}, 2.0, ""},
	    {"old names in the parameter's order", {{"f_number", "4"}, {"fnumber", "3"}}, 3.0, fromFnumber},
	    {"second old name", {{"f_number", "4"}}, 4.0, fromF_number},
	    {"unreadable current name falls back", {{"fNumber", "wide"}, {"fnumber", "3"}}, 3.0, fromFnumber},
	    {"unreadable old name is skipped", {{"fnumber", "wide"}, {"f_number", "4"}}, 4.0, fromF_number},
	    {"nothing", {{"other", "9"}}, 1.0, ""},
	};
	for (const Case& c : cases)
	{
		// A fresh capture for each case keeps log counts from adding up across cases.
		Testing::LogCapture log;
		Parameter<double> p("fNumber", 1.0);
		p.addDeprecatedName("fnumber");
		p.addDeprecatedName("f_number");
		Properties props;
		for (const auto& [key, text] : c.keys)
			props.setParam(key, text);
		p.configure(&props);
		EXPECT_EQ(p.value(), c.expected) << c.what;
		if (c.warning.empty())
			EXPECT_EQ(log.count(), 0) << c.what;
		else
		{
			EXPECT_EQ(log.count(), 1) << c.what;
			EXPECT_TRUE(log.contains(Log::Warning, "Core.Parameter", c.warning)) << c.what;
		}
	}
}

TEST(ParameterOwner, OptionalDoubleIsStoredAsTextEmptyWhenAbsent)
{
	RecordingOwner owner;
	Parameter<std::optional<double>> radius("radius", std::nullopt, &owner);
	Properties p;
	radius.configuration(&p);
	// An empty optional is written as empty text, and so is its default.
	EXPECT_EQ(*p.paramText("radius"), "");
	EXPECT_EQ(p.paramAttributes("radius"), (Attributes{{"default", ""}}));

	radius = 45.5;
	radius.configuration(&p);
	EXPECT_EQ(*p.paramText("radius"), "45.5");

	struct Case
	{
		const char* text;
		std::optional<double> expected;
	};
	// Blank or all-space text reads as empty. Unreadable text such as "abc" or "1 2" keeps the
	// current 7.0. "inf" reads as infinity.
	const Case cases[] = {{"", std::nullopt},   {"  ", std::nullopt}, {"12", 12.0},  {" -0.25 ", -0.25},
	                      {"abc", 7.0},         {"1 2", 7.0},         {"inf", INFINITY}};
	for (const Case& c : cases)
	{
		Parameter<std::optional<double>> q("radius", 7.0);
		Properties in;
		in.setParam("radius", std::string(c.text));
		q.configure(&in);
		EXPECT_EQ(q.value(), c.expected) << "'" << c.text << "'";
	}

	std::optional<double> read = 3.0;
	Properties direct;
	// An empty optional read straight from Properties succeeds and clears the target.
	direct.setParam("x", std::optional<double>());
	EXPECT_TRUE(direct.param("x", read));
	EXPECT_FALSE(read.has_value());
}

TEST(ParameterOwner, ChangeCallbacksRunOnlyOnChanges)
{
	Parameter<double> p("gain", 1.0);
	int calls = 0;
	double seen = 0;
	const int handle = p.onChanged([&] {
		++calls;
		seen = p.value();  // the value is readable from the callback
	});
	// Assigning the same value calls nothing.
	p = 1.0;
	EXPECT_EQ(calls, 0);
	p = 2.0;
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(seen, 2.0);

	Properties same;
	same.setParam("gain", 2.0);
	p.configure(&same);
	EXPECT_EQ(calls, 1);

	// The first NaN differs from 2.0 and counts as a change. A second NaN counts as the same
	// value, so calls rises only to 2.
	p = std::numeric_limits<double>::quiet_NaN();
	p = std::numeric_limits<double>::quiet_NaN();
	EXPECT_EQ(calls, 2);

	// Going back to the default of 1.0 is a change and fires the callback.
	p.configureDefaults();
	EXPECT_EQ(p.value(), 1.0);
	EXPECT_EQ(calls, 3);

	p.removeOnChanged(handle);
	p = 5.0;
	EXPECT_EQ(calls, 3);

	Parameter<std::optional<double>> o("o", std::nullopt);
	int optionalCalls = 0;
	o.onChanged([&] { ++optionalCalls; });
	// nullopt to nullopt and 0.0 to 0.0 are no changes. nullopt to 0.0 and 0.0 back to nullopt
	// are, which makes 2.
	o = std::nullopt;
	o = 0.0;
	o = 0.0;
	o = std::nullopt;
	EXPECT_EQ(optionalCalls, 2);
}

TEST(ParameterOwner, ValueReadsAreNeverTornAcrossThreads)
{
	// The writer always stores equal components, so a reader that sees x different from y has
	// caught half of one write.
	Parameter<Eigen::Vector2i> size("outputSize", Eigen::Vector2i(0, 0));
	std::atomic<int> changes{0};
	size.onChanged([&] { ++changes; });
	std::atomic<bool> stop{false};
	std::atomic<int> torn{0};
	std::vector<std::thread> readers;
	for (int t = 0; t < 3; ++t)
		readers.emplace_back([&] {
			while (!stop)
			{
				const Eigen::Vector2i v = size.value();
				if (v.x() != v.y())
					++torn;
			}
		});
	std::thread writer([&] {
		for (int i = 1; i <= 20000; ++i)
			size = Eigen::Vector2i(i, i);
	});
	writer.join();
	stop = true;
	for (auto& t : readers)
		t.join();
	EXPECT_EQ(torn, 0);
	// Every assignment from 1 to 20000 differs from the previous value, so each one fires the
	// callback.
	EXPECT_EQ(changes, 20000);
	EXPECT_EQ(size.value(), Eigen::Vector2i(20000, 20000));
}
