#include "logicparser/logic_parser.h"

int main(int argc, char** argv) { return qorlogic::parser::ParserMain(argc, argv); }
