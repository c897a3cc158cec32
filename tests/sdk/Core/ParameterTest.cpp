/*
 * Tests a parameter without an owner: how configure reads its value or keeps it, how configuration
 * writes the value and attributes into Properties, and how attributes are named. Each value type
 * has its own text form, which survives XML and reading back. For every value type, valueTypeName
 * and readsAs report which texts would be accepted.
 */
#include <velquari/Core/Parameter.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Velquari;

namespace
{
	using Attributes = std::vector<std::pair<std::string, std::string>>;
}

TEST(Parameter, ConfigureReadsOrKeepsTheValue)
{
	// Every failed read below keeps the current value, and a null Properties pointer is accepted.
	Parameter<int> p("count", 5);
	Properties props;
	p.configure(&props);
	EXPECT_EQ(p.value(), 5);  // missing key
	props.setParam("count", std::string("seven"));
	p.configure(&props);
	EXPECT_EQ(p.value(), 5);  // unreadable text
	props.setParam("count", 7);
	p.configure(&props);
	EXPECT_EQ(p.value(), 7);
	p.configure(nullptr);
	EXPECT_EQ(p.value(), 7);
}

TEST(Parameter, ConfigurationWritesValueAndAttributes)
{
	Parameter<double> p("depth", 40.0);
	p.setAttribute("min", "1");
	p.setAttribute("max", "200");
	// Setting an existing attribute replaces its value but keeps its first position.
	p.setAttribute("min", "5");
	p.setAttribute("suffix", " mm");
	EXPECT_EQ(p.attributes(), (Attributes{{"min", "5"}, {"max", "200"}, {"suffix", " mm"}}));

	Properties props;
	props.setParam("depth", 1.0);
	props.setParamAttribute("depth", "step", "0.5");
	p.configuration(&props);
	EXPECT_EQ(*props.paramText("depth"), "40");
	// The value text is overwritten, and the parameter's attributes are added after the ones
	// already there.
	EXPECT_EQ(props.paramAttributes("depth"), (Attributes{{"step", "0.5"}, {"min", "5"}, {"max", "200"}, {"suffix", " mm"}}));
	p.configuration(nullptr);

	Parameter<double> restored("depth", 0.0);
	auto back = Properties::fromXml(props.toXml());
	ASSERT_NE(back, nullptr);
	restored.configure(back.get());
	EXPECT_EQ(restored.value(), 40.0);
}

TEST(Parameter, RefusesAttributeNamesThatCannotBeStored)
{
	Parameter<int> p("count", 1);
	try
	{
		p.setAttribute("name", "x");
		FAIL() << "no exception";
	}
	catch (const std::invalid_argument& e)
	{
		EXPECT_EQ(std::string(e.what()),
		          "Invalid attribute name \"name\" for parameter \"count\": expected an XML name other than \"name\"");
	}
	// "name" and names that are not XML names both throw, and nothing is stored.
	EXPECT_THROW(p.setAttribute("two words", "x"), std::invalid_argument);
	EXPECT_TRUE(p.attributes().empty());
}

TEST(Parameter, ValueTypesAndAccess)
{
	enum class Kind
	{
		A,
		B
	};
	Parameter<Eigen::Vector2i> size("size", Eigen::Vector2i(3, 4));
	Parameter<Kind> kind("kind", Kind::A);
	Parameter<std::string> label("label", "x");
	kind = Kind::B;
	label.setValue("");
	const Eigen::Vector2i& current = size;
	EXPECT_EQ(current, Eigen::Vector2i(3, 4));
	EXPECT_EQ(kind.name(), "kind");

	Properties props;
	for (ParameterBase* parameter : std::initializer_list<ParameterBase*>{&size, &kind, &label})
		parameter->configuration(&props);
	// Keys appear in the order the parameters were written. The vector is written as
	// space-separated integers and the enumeration as its underlying integer.
	EXPECT_EQ(props.paramKeys(), (std::vector<std::string>{"size", "kind", "label"}));
	EXPECT_EQ(*props.paramText("size"), "3 4");
	EXPECT_EQ(*props.paramText("kind"), "1");

	Parameter<Eigen::Vector2i> size2("size", Eigen::Vector2i::Zero());
	Parameter<Kind> kind2("kind", Kind::A);
	Parameter<std::string> label2("label", "default");
	size2.configure(&props);
	kind2.configure(&props);
	label2.configure(&props);
	EXPECT_EQ(size2.value(), Eigen::Vector2i(3, 4));
	EXPECT_EQ(kind2.value(), Kind::B);
	// The empty label read back replaces the non-empty default.
	EXPECT_EQ(label2.value(), "");
}

TEST(Parameter, ValueTypeNameAndTextCheck)
{
	enum class Mode
	{
		A,
		B
	};
	Parameter<bool> flag("flag", false);
	Parameter<int> count("count", 1);
	Parameter<double> depth("depth", 1.0);
	Parameter<std::optional<double>> rate("rate", std::nullopt);
	Parameter<Eigen::Vector2i> size("size", Eigen::Vector2i(1, 2));
	Parameter<Mode> mode("mode", Mode::A);
	Parameter<std::string> label("label", "x");

	struct Case
	{
		const ParameterBase& parameter;
		std::string typeName;
		std::vector<std::string> reads;
		std::vector<std::string> refuses;
	};
	// An enumeration reads any integer, even one with no named value such as "7", but not a name.
	// An integer out of range is refused. Only the optional and text types accept empty text.
	const Case cases[] = {
	    {flag, "bool", {"true", "0"}, {"yes", "2", ""}},
	    {count, "integer", {"7", " -3 "}, {"seven", "1.5", "99999999999", ""}},
	    {depth, "number", {"1.5", "-1e3", "nan", "inf"}, {"abc", "1.5x", ""}},
	    {rate, "number or empty", {"", "20"}, {"fast"}},
	    {size, "2 integers", {"3 4"}, {"3", "3 4 5", "a b"}},
	    {mode, "enumeration", {"1", "7"}, {"B"}},
	    {label, "text", {"", "anything"}, {}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.parameter.name());
		EXPECT_EQ(c.parameter.valueTypeName(), c.typeName);
		for (const std::string& text : c.reads)
			EXPECT_TRUE(c.parameter.readsAs(text)) << text;
		for (const std::string& text : c.refuses)
			EXPECT_FALSE(c.parameter.readsAs(text)) << text;
	}
}
