/*
 * Tests that each Parameter registers itself with the Algorithm given to its constructor, in
 * declaration order, and that an algorithm writes and reads its parameters through Properties,
 * storing each parameter's default as an attribute. It also checks lifetimes both ways: a
 * parameter destroyed first leaves the list, and one outliving its algorithm is detached from it.
 */
#include <velquari/Lib/Algorithm.h>

#include <velquari/Core/Parameter.h>

#include <gtest/gtest.h>

#include <memory>

using namespace Velquari;

namespace
{
	enum class Mode
	{
		Fast,
		Exact
	};

	class ThreeParameters : public Algorithm
	{
	public:
		void compute() override { setStatus(Success); }
		Parameter<double> fNumber{"fNumber", 1.0, this};
		Parameter<bool> compounding{"coherentCompounding", true, this};
		// A vector is written as space-separated text, "128 256" here, and its default as "512
		// 512".
		Parameter<Eigen::Vector2i> size{"outputSize", Eigen::Vector2i(512, 512), this};
		Parameter<Mode> mode{"mode", Mode::Fast, this};
	};
}

TEST(Algorithm, PersistsRegisteredParametersInOrder)
{
	ThreeParameters a;
	// The status stays Unknown until compute sets it.
	EXPECT_EQ(a.status(), Algorithm::Unknown);
	EXPECT_EQ(a.parameters(), (std::vector<ParameterBase*>{&a.fNumber, &a.compounding, &a.size, &a.mode}));
	EXPECT_EQ(a.parameter("outputSize"), &a.size);
	EXPECT_EQ(a.parameter("nothing"), nullptr);

	a.fNumber = 2.0;
	a.compounding = false;
	a.size = Eigen::Vector2i(128, 256);
	a.mode = Mode::Exact;
	Properties p;
	a.configuration(&p);
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"fNumber", "coherentCompounding", "outputSize", "mode"}));
	EXPECT_EQ(*p.paramText("outputSize"), "128 256");
	EXPECT_EQ(*p.paramAttribute("outputSize", "default"), "512 512");
	EXPECT_EQ(*p.paramAttribute("coherentCompounding", "default"), "true");

	ThreeParameters b;
	b.configure(&p);
	EXPECT_EQ(b.fNumber.value(), 2.0);
	EXPECT_FALSE(b.compounding.value());
	EXPECT_EQ(b.size.value(), Eigen::Vector2i(128, 256));
	EXPECT_EQ(b.mode.value(), Mode::Exact);
	// Null Properties pointers are passed to both calls; the test only requires them to return.
	b.configure(nullptr);
	b.configuration(nullptr);

	a.compute();
	EXPECT_EQ(a.status(), Algorithm::Success);
}

TEST(Algorithm, ParametersOutsideTheAlgorithmAreDetachedWhenItGoes)
{
	auto algorithm = std::make_unique<ThreeParameters>();
	// A parameter owned outside the class still joins the list, giving 5 entries.
	auto extra = std::make_unique<Parameter<int>>("extra", 3, algorithm.get());
	EXPECT_EQ(algorithm->parameters().size(), 5u);
	algorithm.reset();
	EXPECT_EQ(extra->owner(), nullptr);
	extra.reset();  // must not call the destroyed owner (ASan would see it)
}

TEST(Algorithm, ParametersLeaveTheListWhenDestroyed)
{
	ThreeParameters a;
	{
		Parameter<int> temporary("temporary", 1, &a);
		EXPECT_EQ(a.parameters().size(), 5u);
	}
	EXPECT_EQ(a.parameters().size(), 4u);
	// A null pointer and a parameter already in the list are both ignored, so the count stays 4.
	a.registerParameter(nullptr);
	a.registerParameter(&a.fNumber);
	EXPECT_EQ(a.parameters().size(), 4u);
}
