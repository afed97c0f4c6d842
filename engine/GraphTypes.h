#pragma once
// The DirectShow filter graph as the engine's objects pass it along; its interface comes with
// the platform's DirectShow layer.
class IGraphBuilder;
