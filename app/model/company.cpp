#include "company.h"

// The stored order of Company's fields is the order below (it is the order of
// the stored schema), not the order of the members.
dbFieldDescriptor* Company::dbDescribeFields()
{
    static const Company instance;
    return dbFieldList<Company>(instance)
        .field("email", &Company::email)
        .field("joinTime", &Company::joinTime)
        .field("expireTime", &Company::expireTime)
        .field("companyName", &Company::companyName)
        .field("contactPerson", &Company::contactPerson)
        .field("address", &Company::address)
        .field("telephone", &Company::telephone)
        .field("fax", &Company::fax)
        .field("website", &Company::website)
        .field("description", &Company::description)
        .field("visitNo", &Company::visitNo, Indexed)
        .field("nature", &Company::nature, 0, "companies")
        .field("location", &Company::location, 0, "companies")
        .field("validEmail", &Company::validEmail)
        .list();
}

dbFieldDescriptor* Nature::dbDescribeFields()
{
    static const Nature instance;
    return dbFieldList<Nature>(instance)
        .field("name", &Nature::name, Indexed)
        .field("companies", &Nature::companies, 0, "nature")
        .list();
}

dbFieldDescriptor* Location::dbDescribeFields()
{
    static const Location instance;
    return dbFieldList<Location>(instance)
        .field("name", &Location::name, Indexed)
        .field("companies", &Location::companies, 0, "location")
        .list();
}

// Constructed in this order before the database object, destroyed in reverse.
dbTableDescriptor Nature::dbDescriptor("Nature", nullptr, sizeof(Nature), &Nature::dbDescribeFields);
dbTableDescriptor Location::dbDescriptor("Location", nullptr, sizeof(Location), &Location::dbDescribeFields);
dbTableDescriptor Company::dbDescriptor("Company", nullptr, sizeof(Company), &Company::dbDescribeFields);
